#include "fias/FiasLeaseFollower.h"

namespace keyvane {

FiasLeaseFollower::FiasLeaseFollower(bool givesUpWhenDown, Times times)
    : givesUpWhenDown_(givesUpWhenDown), times_(times) {}

FiasLeaseFollower::Turn FiasLeaseFollower::Follow(LinkLease::Standing standing, std::int64_t fence,
                                                  Link link, bool stopping, bool anotherCandidate,
                                                  Time now) {
    using Standing = LinkLease::Standing;
    Turn turn;
    const bool held = standing == Standing::Hold || standing == Standing::HoldWithoutDatabase;
    // Lost; or lost and taken again meanwhile, when the PMS may have had
    // another desk's link in between; or stopping in doubt, when the PMS's
    // LE is not waited for.
    if (link.Made &&
        (standing == Standing::StandBy || (standing == Standing::Hold && fence != linkFence_) ||
         (standing == Standing::Unsure && stopping)))
        turn.Drop = true;
    if (link.Made && !turn.Drop && held && !stopping && givesUpWhenDown_) {
        if (link.Alive)
            downSince_.reset();
        else if (!downSince_)
            downSince_ = now;
        else if (now - *downSince_ >= times_.DownMost && anotherCandidate)
            turn.Drop = turn.GiveUp = true;
    }
    if (turn.Drop || !link.Made)
        downSince_.reset();
    if ((turn.Drop || !link.Made) && !turn.GiveUp && standing == Standing::Hold && !stopping) {
        turn.Make = true;
        linkFence_ = fence;
        if (givesUpWhenDown_)
            downSince_ = now;
    }
    lastTurn_ = now;
    turn.Wait = standing == Standing::Unsure;
    return turn;
}

std::optional<FiasLeaseFollower::Time> FiasLeaseFollower::NextDeadline() const {
    if (!downSince_)
        return std::nullopt;
    // Past it with no other candidate to try: asked again each second.
    const Time due = *downSince_ + times_.DownMost;
    return due > lastTurn_ ? due : lastTurn_ + std::chrono::seconds(1);
}

} // namespace keyvane
