/*
 * Builds room writes and issue intents out of a RecordWrite, puts a store's text on one line for
 * the log, and gives the idempotency and intent look-ups a default body. A store that keeps no
 * such tables inherits these defaults, and each of them throws a RecordStoreError marked not
 * transient.
 */
#include "records/RecordBackend.h"

namespace keyvane {

// Only kind, room and time are set; every other field keeps the default that RecordWrite gives it.
RecordWrite RecordWrite::Room(Kind what, const std::string& RoomNo, TDateTime LastCheckInTime) {
    RecordWrite write;
    write.What = what;
    write.RoomNo = RoomNo;
    write.LastCheckInTime = LastCheckInTime;
    return write;
}

// Note becomes the request and OpratingTime the opening time; card number, card type, copy flag
// and guest name are not carried over.
IssueIntent IntentOf(const RecordWrite& w) {
    IssueIntent intent;
    intent.Token = w.Token;
    intent.RegisterId = w.RegisterId;
    intent.RoomNo = w.RoomNo;
    intent.Desk = w.Desk;
    intent.Request = w.Note;
    intent.CheckInTime = w.CheckInTime;
    intent.CheckOutTime = w.CheckOutTime;
    intent.OpenedAt = w.OpratingTime;
    return intent;
}

// Any run of space, CR, LF or tab becomes one blank, and leading blanks are dropped. For example,
// "  a\r\n b " gives "a b": the first blanks find the line empty, CR adds a blank, LF and the next
// space find one already there, and the trailing blank goes in the loop below.
std::string OneLine(const std::string& text) {
    std::string line;
    for (const char c : text) {
        const bool blank = c == ' ' || c == '\r' || c == '\n' || c == '\t';
        if (!blank)
            line += c;
        else if (!line.empty() && line.back() != ' ')
            line += ' ';
    }
    // A text that ends in whitespace leaves one blank at the end, which this loop removes.
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

// A store without the table (a test's) keeps no key: the API refuses the
// request rather than run it unguarded.
std::optional<IdempotentOutcome> RecordBackend::ClaimIdempotencyKey(const std::string&,
                                                                    const IdempotentOutcome&,
                                                                    TDateTime, TDateTime,
                                                                    const IdempotencyClaimant&) {
    // Not transient, so a caller that retries transient failures does not retry this one.
    throw RecordStoreError("this record store keeps no idempotency keys", false);
}

void RecordBackend::SettleIdempotencyKey(const std::string&, const IdempotentOutcome&) {
    throw RecordStoreError("this record store keeps no idempotency keys", false);
}

std::vector<ClaimedKey> RecordBackend::ClaimedIdempotencyKeys(const std::string&, TDateTime) {
    throw RecordStoreError("this record store keeps no idempotency keys", false);
}

std::optional<IntentState> RecordBackend::FindIntent(const std::string&) {
    throw RecordStoreError("this record store keeps no intents", false);
}

} // namespace keyvane
