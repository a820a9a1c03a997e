#pragma once

#include "fias/FiasFramer.h"
#include "fias/FiasLink.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace keyvane {

// One connection and the link spoken on it.
struct FiasSession {
    std::uint64_t Id = 0;
    std::string Peer;
    std::unique_ptr<FiasLink> Link;
    FiasFramer Framer;
};

// The link's sessions: the one that holds the link and, listening, a newer
// connection that takes it only once it has done the handshake, so that a
// connection that stays silent cuts nobody off. A newer candidate replaces
// an older one. Only the holder's key records are served, and an answer
// goes out only on the connection whose request it answers.
class FiasSessions {
  public:
    // As the holder, or as the candidate (replacing an older one).
    FiasSession& Add(FiasSession session, bool candidate);
    FiasSession* Find(std::uint64_t id);
    FiasSession* Holder() { return holder_ ? &*holder_ : nullptr; }
    FiasSession* Candidate() { return candidate_ ? &*candidate_ : nullptr; }
    bool IsHolder(std::uint64_t id) const { return holder_ && holder_->Id == id; }
    // The candidate `id` has done its handshake: it holds the link now.
    // False when `id` is not the candidate.
    bool Promote(std::uint64_t id);
    void Remove(std::uint64_t id);
    void Clear();

  private:
    std::optional<FiasSession> holder_, candidate_;
};

} // namespace keyvane
