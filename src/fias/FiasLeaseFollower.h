#pragma once

#include "fias/LinkLease.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace keyvane {

// How long the link may stay down while held, and what follows.
struct FiasLeaseFollowerTimes {
    // Held with the link down this long: given up.
    std::chrono::milliseconds DownMost{15000};
    // Then this desk is no candidate for this long: with the PMS down
    // for every desk, each holder tries for DownMost before the next,
    // and the one that gave up comes round again only after the
    // others had their turn.
    std::chrono::milliseconds CandidateAgain{35000};
};

// The lease's word at one turn of the link's thread, and what the link
// makes of it: the link is made only while this desk holds the lease and
// dropped, without a word to the PMS, once it does not; nothing is read,
// sent or started while the lease is in doubt. A link that stays down
// (failing to connect, or lost to a silent PMS) while this desk holds the
// lease gives the lease up, so that another candidate tries, when there is
// one. Free of sockets and threads: the link's thread asks, then does.
class FiasLeaseFollower {
  public:
    using Time = std::chrono::steady_clock::time_point;

    using Times = FiasLeaseFollowerTimes;

    // What the link has now.
    struct Link {
        bool Made = false;  // a transport, connecting, listening or connected
        bool Alive = false; // the handshake done
    };

    struct Turn {
        bool Drop = false;   // the link goes without a word to the PMS
        bool GiveUp = false; // with Drop: the lease goes too, for CandidateAgain
        bool Make = false;   // a new link, under the take-over of the turn
        bool Wait = false;   // in doubt: nothing read, sent or started
    };

    // `givesUpWhenDown`: the connecting role; listening, the PMS's address
    // moves to the holder by other means, and a PMS that has not connected
    // yet says nothing of the path.
    explicit FiasLeaseFollower(bool givesUpWhenDown, Times times = {});

    // `anotherCandidate`: another desk of the registry was seen lately.
    Turn Follow(LinkLease::Standing standing, std::int64_t fence, Link link, bool stopping,
                bool anotherCandidate, Time now);
    // When Follow next has something to decide without anything happening.
    std::optional<Time> NextDeadline() const;
    // The take-over the link was made under.
    std::int64_t LinkFence() const { return linkFence_; }
    const Times& GetTimes() const { return times_; }

  private:
    const bool givesUpWhenDown_;
    const Times times_;
    std::int64_t linkFence_ = 0;
    std::optional<Time> downSince_;
    Time lastTurn_{};
};

} // namespace keyvane
