#pragma once

#include "common/DateTime.h"
#include "fias/FiasRecord.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keyvane {

class Clock;
struct FiasRecordUse;

// What the link asks of the code that runs it, in order.
struct FiasLinkEvent {
    enum class Kind {
        Send,      // Text: a record to send
        Alive,     // the PMS answered the handshake: key records are served
        Lost,      // Text: why; a Close follows
        Close,     // close the connection
        KeyRecord, // Record: a key record to serve
        Log,       // Text: one line for the log
    };
    Kind EventKind = Kind::Log;
    std::string Text;
    FiasRecord Record;
    // KeyRecord: it did not convert or is malformed; Record holds what could be read.
    FiasRecordFault Fault = FiasRecordFault::None;
};

// LS, dated `now`: either side's start of the handshake.
FiasRecord FiasLinkStart(TDateTime now);

// The link's timings. The defaults are what the link runs with.
struct FiasLinkTimes {
    // Silence after connecting before this side starts the handshake with LS.
    std::chrono::milliseconds OpeningWait{3000};
    // From connecting, or from an LS, to the PMS's LA.
    std::chrono::milliseconds HandshakeWithin{60000};
    // Silence on a live link before this side asks with LS whether the PMS is there.
    std::chrono::milliseconds AliveCheckAfter{300000};
    // From that LS to the PMS's LA.
    std::chrono::milliseconds AliveAnswerWithin{30000};
    // From this side's LE to the PMS's.
    std::chrono::milliseconds StopWait{2000};
};

// The FIAS link protocol of one connection, without the connection: it is
// told what happens and at what time, and answers with events. Nothing it is
// given ends the link; only the PMS's LE, a stop, or the PMS falling silent.
//
// The handshake: on LS, send LD, one LR per record type used, and LA; the
// PMS's LA makes the link alive. Any LA from the PMS makes it alive, and
// when this side has not described itself since the last connect or LS, the
// description goes first. If the PMS has not begun the handshake
// OpeningWait after connecting, this side sends LS once. A later LS repeats
// the handshake; key records wait for its LA again. Records other than LS,
// LA and LE before the link is alive are logged and dropped.
class FiasLink {
  public:
    using Time = std::chrono::steady_clock::time_point;
    enum class State { Disconnected, Handshake, Alive, Stopping };

    // `wallClock` dates LD; `version` is LD's V#.
    FiasLink(const Clock& wallClock, std::string version,
             const std::vector<FiasRecordUse>& recordsUsed, FiasLinkTimes times = {});

    std::vector<FiasLinkEvent> Connected(Time now);
    // A record's text, converted to UTF-8.
    std::vector<FiasLinkEvent> Received(std::string_view text, Time now);
    // A record whose bytes did not convert from the code page.
    std::vector<FiasLinkEvent> ReceivedUnconvertible(std::string_view bytes, Time now);
    std::vector<FiasLinkEvent> Tick(Time now);
    // Sends LE and waits StopWait (or `wait`, when shorter) for the PMS's
    // LE before asking to close.
    std::vector<FiasLinkEvent> Stop(Time now,
                                    std::optional<std::chrono::milliseconds> wait = std::nullopt);
    // The connection went away under the link.
    std::vector<FiasLinkEvent> Disconnected(Time now);

    State GetState() const { return state_; }
    // When Tick next has something to do; nullopt while disconnected.
    std::optional<Time> NextDeadline() const;

  private:
    void Handle(const FiasParse& parse, bool unconvertible, Time now,
                std::vector<FiasLinkEvent>& events);
    void Describe(std::vector<FiasLinkEvent>& events);
    void SendRecord(const FiasRecord& record, std::vector<FiasLinkEvent>& events);
    void Close(std::vector<FiasLinkEvent>& events, const std::string& lost = {});

    const Clock& clock_;
    std::string version_;
    std::vector<FiasRecord> linkRecords_;
    FiasLinkTimes times_;

    State state_ = State::Disconnected;
    Time connectedAt_{}, lastReceived_{}, handshakeBy_{}, stopBy_{};
    bool handshakeBegun_ = false; // the PMS sent LS or LA since connecting
    bool openingSent_ = false;
    bool described_ = false; // LD, LRs and LA sent since the last connect or LS
    std::optional<Time> aliveCheckSent_;
};

} // namespace keyvane
