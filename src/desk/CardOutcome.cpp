/*
 * Tells whether a CardSituation counts as success, and gives each situation its short name.
 */
#include "desk/CardOutcome.h"

namespace keyvane {

bool CardOutcome::Ok() const {
    // Only the five situations in which the card work was done count as Ok; every refusal,
    // failure, busy or down answer does not.
    switch (Situation) {
    case CardSituation::Written:
    case CardSituation::CopyWritten:
    case CardSituation::Read:
    case CardSituation::Erased:
    case CardSituation::StayEnded:
        return true;
    default:
        return false;
    }
}

const char* CardSituationName(CardSituation situation) {
    switch (situation) {
    case CardSituation::Written:
        return "written";
    case CardSituation::CopyWritten:
        return "copy_written";
    case CardSituation::Read:
        return "read";
    case CardSituation::Erased:
        return "erased";
    case CardSituation::StayEnded:
        return "stay_ended";
    case CardSituation::NoCard:
        return "no_card";
    case CardSituation::NotWritten:
        return "not_written";
    case CardSituation::EncoderSilent:
        return "encoder_silent";
    case CardSituation::Busy:
        return "busy";
    case CardSituation::DeskDown:
        return "desk_down";
    case CardSituation::DeskLate:
        return "desk_late";
    case CardSituation::DeskNotStarted:
        return "desk_not_started";
    case CardSituation::Refused:
        return "refused";
    case CardSituation::Stopping:
        return "stopping";
    case CardSituation::UnknownEncoder:
        return "unknown_encoder";
    }
    // Reached only by a value outside the listed enumerators, such as one cast from an integer.
    // The switch has no default, so a compiler can warn when a new situation is given no name.
    return "other";
}

} // namespace keyvane
