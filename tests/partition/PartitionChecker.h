#pragma once

#include "PartitionPms.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace keyvane::test {

// One state of the lease's row, from the moment it was written, by the
// database's clock (the machine's wall clock, in milliseconds).
struct LeaseState {
    std::int64_t AtMs = 0;
    std::string Holder; // "" given up
    std::int64_t Fence = 0;
    std::int64_t ExpiresMs = 0;
};

// A card the simulated encoder of `Desk` wrote: when the library call began
// and when the card took the text, and the room.
struct CardWritten {
    int Desk = 0;
    std::int64_t StartMs = 0, EndMs = 0;
    std::string Room;
};

// What happened in one run, read from the PMS's log, the lease's history in
// the store, the encoders' journals and the desks' logs; each check gives
// the violations it found, as lines.
class PartitionChecker {
  public:
    PartitionChecker(std::vector<PmsEvent> pms, std::vector<LeaseState> lease,
                     std::vector<CardWritten> cards, std::map<int, std::string> deskLogs);

    // No two links answer at once: no answer on one connection comes
    // between two answers of another desk's connection (by when each
    // request went and each answer came, so that an answer held back by
    // the network is no false alarm).
    std::vector<std::string> TwoLinksAnswering() const;
    // Every KR answered at most once, on the connection that carried it,
    // by what the PMS got and by what the desks' logs say they sent.
    std::vector<std::string> AnsweredOnceOnItsConnection() const;
    // Every card written for a KR began while the desk that took the KR
    // held the lease by the database's clock.
    std::vector<std::string> CardsUnderTheLease() const;

    // The desk of a connection (by the lock side's address 10.99.<n>.2).
    int DeskOf(std::uint64_t connection) const;
    // The first answer that came after `fromMs` to a request sent after it
    // (from desk `desk` only, or from any desk but `notDesk`); its time.
    std::optional<std::int64_t> FirstAnswerAfter(std::int64_t fromMs, int desk = 0,
                                                 int notDesk = 0) const;
    // The last answer from `desk` that came after `fromMs`.
    std::optional<std::int64_t> LastAnswerFrom(int desk, std::int64_t fromMs) const;
    int AnswersFrom(int desk, std::int64_t fromMs, std::int64_t toMs) const;
    // How much was read: answers, cards, lease states.
    std::string Summary() const;
    // Whom the store named as the holder at `ms` (0: nobody, or expired).
    int HolderAt(std::int64_t ms) const;

  private:
    struct Answer {
        std::uint64_t Connection = 0;
        int Ws = 0;
        std::int64_t SentMs = 0, CameMs = 0; // the request went, the answer came
        std::string Status;
    };
    std::vector<PmsEvent> pms_;
    std::vector<LeaseState> lease_;
    std::vector<CardWritten> cards_;
    std::map<int, std::string> deskLogs_;
    std::map<std::uint64_t, int> deskOf_;
    std::map<int, std::pair<std::uint64_t, std::int64_t>> requests_; // WS: connection, sent
    std::map<int, std::string> rooms_;                               // WS: room
    std::vector<Answer> answers_;                                    // in the order they came
};

} // namespace keyvane::test
