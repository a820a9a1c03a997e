/*
 * Keeps at most two sessions in fixed slots, a holder and a candidate. Add fills one slot and
 * drops whatever it held, Promote moves the candidate into the holder slot, dropping the old
 * holder, and Find and Remove match an Id against both slots.
 */
#include "fias/FiasSessions.h"

#include <utility>

namespace keyvane {

FiasSession& FiasSessions::Add(FiasSession session, bool candidate) {
    std::optional<FiasSession>& slot = candidate ? candidate_ : holder_;
    slot.emplace(std::move(session));
    return *slot;
}

FiasSession* FiasSessions::Find(std::uint64_t id) {
    if (holder_ && holder_->Id == id)
        return &*holder_;
    if (candidate_ && candidate_->Id == id)
        return &*candidate_;
    return nullptr;
}

bool FiasSessions::Promote(std::uint64_t id) {
    if (!candidate_ || candidate_->Id != id)
        return false;
    holder_ = std::move(candidate_);
    candidate_.reset();
    return true;
}

void FiasSessions::Remove(std::uint64_t id) {
    if (holder_ && holder_->Id == id)
        holder_.reset();
    else if (candidate_ && candidate_->Id == id)
        candidate_.reset();
}

void FiasSessions::Clear() {
    holder_.reset();
    candidate_.reset();
}

} // namespace keyvane
