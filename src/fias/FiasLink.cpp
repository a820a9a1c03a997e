/*
 * Runs the FIAS handshake, alive checks and stop for one connection, and turns each input into an
 * ordered list of events for the caller to carry out. Connected starts the handshake. Received and
 * ReceivedUnconvertible go through Handle, which reads the record type against the current state.
 * Tick fires whichever timed step is due, and NextDeadline says when that will be, from the same
 * fields. Stop starts the ending. All of it shares state_ and its timestamps, so the caller must
 * call Connected before records count and call Tick by NextDeadline.
 */
#include "fias/FiasLink.h"

#include "common/Clock.h"
#include "common/TextConvert.h"
#include "fias/FiasCodePage.h"
#include "fias/FiasKeyRequest.h"

#include <algorithm>

namespace keyvane {
namespace {

FiasLinkEvent Event(FiasLinkEvent::Kind kind, std::string text = {}) {
    FiasLinkEvent event;
    event.EventKind = kind;
    event.Text = std::move(text);
    return event;
}

// The record's start, as a log line shows it.
std::string Shown(std::string_view text) {
    // The cut counts bytes: a 100-byte record shows its first 60 with control bytes made visible,
    // then "...".
    return ShowControlBytes(text.substr(0, 60)) + (text.size() > 60 ? "..." : "");
}

} // namespace

// Dated from the wall clock as yymmdd and hhnnss; used for the opening LS and for each alive
// check.
FiasRecord FiasLinkStart(TDateTime now) {
    return FiasRecord("LS")
        .Add("DA", FormatDateTime("yymmdd", now))
        .Add("TI", FormatDateTime("hhnnss", now));
}

FiasLink::FiasLink(const Clock& wallClock, std::string version,
                   const std::vector<FiasRecordUse>& recordsUsed, FiasLinkTimes times)
    : clock_(wallClock), version_(std::move(version)), times_(times) {
    // The LR records are built once here and sent again on each Describe.
    for (const auto& use : recordsUsed)
        linkRecords_.push_back(FiasRecord("LR").Add("RI", use.Type).Add("FL", use.Fields));
}

std::vector<FiasLinkEvent> FiasLink::Connected(Time now) {
    state_ = State::Handshake;
    // lastReceived_ starts at the connect, so the first alive check on this connection counts from
    // here.
    connectedAt_ = lastReceived_ = now;
    handshakeBy_ = now + times_.HandshakeWithin;
    // Returns no events: the opening LS comes only from Tick, OpeningWait later, if the PMS is
    // silent.
    handshakeBegun_ = openingSent_ = described_ = false;
    aliveCheckSent_.reset();
    return {};
}

std::vector<FiasLinkEvent> FiasLink::Received(std::string_view text, Time now) {
    std::vector<FiasLinkEvent> events;
    Handle(ParseFiasRecord(text), false, now, events);
    return events;
}

std::vector<FiasLinkEvent> FiasLink::ReceivedUnconvertible(std::string_view bytes, Time now) {
    // Only the ASCII of it is read, to find the type and the fields an
    // answer repeats; the rest is not guessed at.
    std::vector<FiasLinkEvent> events;
    Handle(ParseFiasRecord(AsciiOnly(bytes)), true, now, events);
    return events;
}

void FiasLink::Handle(const FiasParse& parse, bool unconvertible, Time now,
                      std::vector<FiasLinkEvent>& events) {
    // Input after the link closed is ignored and not even logged.
    if (state_ == State::Disconnected)
        return;
    // Any record, even an unreadable one, counts as traffic and pushes the alive check back.
    lastReceived_ = now;
    const std::string& type = parse.Record.Type();
    const std::string text = Shown(parse.Record.Text());
    if (!parse.Ok() || unconvertible) {
        const std::string why = unconvertible ? "not in the code page" : parse.Problem;
        // An unreadable key record on a live link still goes up with its Fault so that it can be
        // refused with the fields that could be read; anything else unreadable is only logged.
        if (state_ == State::Alive && IsFiasKeyRecordType(type)) {
            events.push_back(Event(FiasLinkEvent::Kind::Log,
                                   "FIAS record unreadable (" + why + "), refused: " + text));
            FiasLinkEvent event = Event(FiasLinkEvent::Kind::KeyRecord);
            event.Record = parse.Record;
            event.Fault =
                unconvertible ? FiasRecordFault::NotInCodePage : FiasRecordFault::Malformed;
            events.push_back(std::move(event));
        } else {
            events.push_back(
                Event(FiasLinkEvent::Kind::Log, "FIAS record unreadable (" + why + "), dropped"));
        }
        return;
    }

    if (state_ == State::Stopping) {
        // Ours was sent by Stop, so the PMS's LE only closes.
        if (type == "LE")
            Close(events);
        else
            events.push_back(Event(FiasLinkEvent::Kind::Log,
                                   "FIAS record while the link ends, dropped: " + text));
        return;
    }
    if (type == "LS") {
        handshakeBegun_ = true;
        if (state_ == State::Alive)
            events.push_back(
                Event(FiasLinkEvent::Kind::Log, "FIAS link start from the PMS on a live link"));
        // An LS on a live link takes it back to Handshake: key records are dropped until the PMS's
        // next LA, and the description is sent again.
        state_ = State::Handshake;
        handshakeBy_ = now + times_.HandshakeWithin;
        aliveCheckSent_.reset();
        described_ = false;
        Describe(events);
    } else if (type == "LA") {
        handshakeBegun_ = true;
        aliveCheckSent_.reset();
        // On a live link LA only clears the alive check; this is how the PMS answers it.
        if (state_ != State::Alive) {
            if (!described_)
                Describe(events);
            state_ = State::Alive;
            events.push_back(Event(FiasLinkEvent::Kind::Alive));
        }
    } else if (type == "LE") {
        // The PMS's LE is answered with our own LE before closing.
        SendRecord(FiasRecord("LE"), events);
        Close(events);
    } else if (type == "LD" || type == "LR") {
        // The PMS describing itself: nothing here depends on it.
    } else if (!IsFiasKeyRecordType(type)) {
        events.push_back(
            Event(FiasLinkEvent::Kind::Log,
                  "FIAS record of type " + ShowControlBytes(type) + " not handled, ignored"));
    } else if (state_ != State::Alive) {
        events.push_back(Event(FiasLinkEvent::Kind::Log,
                               "FIAS record before the link is alive, dropped: " + text));
    } else {
        FiasLinkEvent event = Event(FiasLinkEvent::Kind::KeyRecord);
        event.Record = parse.Record;
        events.push_back(std::move(event));
    }
}

std::vector<FiasLinkEvent> FiasLink::Tick(Time now) {
    std::vector<FiasLinkEvent> events;
    switch (state_) {
    case State::Disconnected:
        break;
    case State::Handshake:
        // With the default of 60000 ms, a connect at t closes at t+60 s with the text "no FIAS
        // handshake within 60 s".
        if (now >= handshakeBy_) {
            Close(events, "no FIAS handshake within " +
                              std::to_string(times_.HandshakeWithin.count() / 1000) + " s");
        } else if (!handshakeBegun_ && !openingSent_ && now >= connectedAt_ + times_.OpeningWait) {
            openingSent_ = true;
            SendRecord(FiasLinkStart(clock_.Now()), events);
        }
        break;
    case State::Alive:
        // Once an alive check is out, only an LS or LA clears it: other records move lastReceived_
        // but not this deadline.
        if (aliveCheckSent_) {
            if (now >= *aliveCheckSent_ + times_.AliveAnswerWithin)
                Close(events, "the PMS did not answer the alive check within " +
                                  std::to_string(times_.AliveAnswerWithin.count() / 1000) + " s");
        } else if (now >= lastReceived_ + times_.AliveCheckAfter) {
            aliveCheckSent_ = now;
            SendRecord(FiasLinkStart(clock_.Now()), events);
        }
        break;
    case State::Stopping:
        if (now >= stopBy_)
            Close(events);
        break;
    }
    return events;
}

std::vector<FiasLinkEvent> FiasLink::Stop(Time now, std::optional<std::chrono::milliseconds> wait) {
    std::vector<FiasLinkEvent> events;
    // Does nothing while Disconnected or already Stopping.
    if (state_ == State::Handshake || state_ == State::Alive) {
        SendRecord(FiasRecord("LE"), events);
        state_ = State::Stopping;
        // For example, a wait of 500 ms against the default StopWait of 2000 ms closes at now+500
        // ms unless the PMS's LE comes first.
        stopBy_ = now + (wait ? std::min(*wait, times_.StopWait) : times_.StopWait);
    }
    return events;
}

std::vector<FiasLinkEvent> FiasLink::Disconnected(Time) {
    std::vector<FiasLinkEvent> events;
    // A drop while Stopping is expected, so no Lost event is given for it.
    if (state_ == State::Handshake || state_ == State::Alive)
        events.push_back(Event(FiasLinkEvent::Kind::Lost, "the PMS closed the connection"));
    state_ = State::Disconnected;
    return events;
}

std::optional<FiasLink::Time> FiasLink::NextDeadline() const {
    switch (state_) {
    case State::Disconnected:
        return std::nullopt;
    case State::Handshake:
        if (!handshakeBegun_ && !openingSent_)
            return std::min(handshakeBy_, connectedAt_ + times_.OpeningWait);
        return handshakeBy_;
    case State::Alive:
        return aliveCheckSent_ ? *aliveCheckSent_ + times_.AliveAnswerWithin
                               : lastReceived_ + times_.AliveCheckAfter;
    case State::Stopping:
        return stopBy_;
    }
    return std::nullopt;
}

void FiasLink::Describe(std::vector<FiasLinkEvent>& events) {
    const TDateTime now = clock_.Now();
    SendRecord(FiasRecord("LD")
                   .Add("DA", FormatDateTime("yymmdd", now))
                   .Add("TI", FormatDateTime("hhnnss", now))
                   .Add("V#", version_)
                   .Add("IF", "DL"),
               events);
    for (const auto& record : linkRecords_)
        SendRecord(record, events);
    // The LA ends the description; described_ lets a later LA from the PMS skip sending it again.
    SendRecord(FiasRecord("LA"), events);
    described_ = true;
}

void FiasLink::SendRecord(const FiasRecord& record, std::vector<FiasLinkEvent>& events) {
    // Only queues a Send event; the caller does the writing, in event order.
    events.push_back(Event(FiasLinkEvent::Kind::Send, record.Text()));
}

void FiasLink::Close(std::vector<FiasLinkEvent>& events, const std::string& lost) {
    // Lost comes before Close when there is a reason; a close from the PMS's LE or the stop
    // timeout gives none.
    if (!lost.empty())
        events.push_back(Event(FiasLinkEvent::Kind::Lost, lost));
    events.push_back(Event(FiasLinkEvent::Kind::Close));
    state_ = State::Disconnected;
}

} // namespace keyvane
