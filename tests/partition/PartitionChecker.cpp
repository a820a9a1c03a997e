/*
 * Turns the raw PMS events, lease history, card journal and desk logs from one run into indexes,
 * and then checks those indexes for violations. The constructor makes one pass over the PMS
 * events. It maps each accepted connection to a desk number and records each KR sent by WS, with
 * its connection, send time and room. It also pairs each KA received with the send time of its KR.
 * The check and query methods only read these indexes, so they can be called in any order after
 * construction.
 */
#include "PartitionChecker.h"

#include <algorithm>
#include <set>
#include <sstream>

namespace keyvane::test {
namespace {

std::string Ms(std::int64_t ms) {
    return std::to_string(ms) + " ms";
}

// Gives 0 for text that is not a number or is out of range, so 0 acts as "unknown" for desks and
// WS numbers.
int Number(const std::string& text) {
    try {
        return std::stoi(text);
    } catch (const std::exception&) {
        return 0;
    }
}

} // namespace

PartitionChecker::PartitionChecker(std::vector<PmsEvent> pms, std::vector<LeaseState> lease,
                                   std::vector<CardWritten> cards,
                                   std::map<int, std::string> deskLogs)
    : pms_(std::move(pms)), lease_(std::move(lease)), cards_(std::move(cards)),
      deskLogs_(std::move(deskLogs)) {
    // Sorting by write time lets HolderAt take the last state whose time is not after the moment
    // asked.
    std::sort(lease_.begin(), lease_.end(),
              [](const LeaseState& a, const LeaseState& b) { return a.AtMs < b.AtMs; });
    for (const PmsEvent& e : pms_) {
        if (e.EventKind == PmsEvent::Kind::Accepted) {
            // 10.99.<n>.2: the desks are hosts 1 to 3.
            const std::size_t dot = e.Peer.find('.', 6);
            deskOf_[e.Connection] = Number(e.Peer.substr(6, dot - 6));
        }
        const std::string type = e.Record.substr(0, 2);
        const int ws = Number(RecordField(e.Record, "WS"));
        if (e.EventKind == PmsEvent::Kind::Sent && type == "KR") {
            // A repeated WS overwrites the earlier request, so only the last KR sent for each WS
            // is kept.
            requests_[ws] = {e.Connection, e.AtMs};
            rooms_[ws] = RecordField(e.Record, "RN");
        } else if (e.EventKind == PmsEvent::Kind::Received && type == "KA") {
            const auto it = requests_.find(ws);
            // An answer whose WS was never requested gets a SentMs of 0.
            answers_.push_back({e.Connection, ws, it == requests_.end() ? 0 : it->second.second,
                                e.AtMs, RecordField(e.Record, "AS")});
        }
    }
}

int PartitionChecker::DeskOf(std::uint64_t connection) const {
    const auto it = deskOf_.find(connection);
    return it == deskOf_.end() ? 0 : it->second;
}

std::vector<std::string> PartitionChecker::TwoLinksAnswering() const {
    std::vector<std::string> found;
    // Each connection surely served from its first answer's coming to its
    // last answered request's going.
    std::map<std::uint64_t, std::pair<std::int64_t, std::int64_t>> served;
    for (const Answer& a : answers_) {
        // The first answer on a connection sets both ends of the span, to its arrival and its
        // request's send time. Later answers can only push the end out to the latest SentMs.
        auto [it, first] = served.try_emplace(a.Connection, a.CameMs, a.SentMs);
        if (!first)
            it->second.second = std::max(it->second.second, a.SentMs);
    }
    // Every answer from another desk is tested against each span. An exchange is reported when its
    // request went at or after the span's start and its answer came by the span's end. For
    // example, with a span of 100 to 500 ms, an exchange sent at 150 and answered at 300 is
    // reported.
    for (const auto& [connection, span] : served)
        for (const Answer& a : answers_)
            if (DeskOf(a.Connection) != DeskOf(connection) && a.SentMs >= span.first &&
                a.CameMs <= span.second)
                found.push_back("desk " + std::to_string(DeskOf(a.Connection)) + " answered WS" +
                                std::to_string(a.Ws) + " (asked at " + Ms(a.SentMs) +
                                ", answered by " + Ms(a.CameMs) + ") while desk " +
                                std::to_string(DeskOf(connection)) + " served from " +
                                Ms(span.first) + " to " + Ms(span.second));
    return found;
}

std::vector<std::string> PartitionChecker::AnsweredOnceOnItsConnection() const {
    std::vector<std::string> found;
    std::map<int, int> got;
    for (const Answer& a : answers_) {
        const auto it = requests_.find(a.Ws);
        if (it == requests_.end())
            found.push_back("an answer for WS" + std::to_string(a.Ws) + " that was never asked");
        else if (it->second.first != a.Connection)
            found.push_back("WS" + std::to_string(a.Ws) + " asked on connection " +
                            std::to_string(it->second.first) + " answered on " +
                            std::to_string(a.Connection));
        // Reports a WS when its count reaches 2, so a third or later answer adds no further line.
        if (++got[a.Ws] == 2)
            found.push_back("WS" + std::to_string(a.Ws) + " answered twice at the PMS");
    }
    // What the desks sent, whether it came or not.
    std::map<int, std::vector<int>> sent; // WS: desks
    for (const auto& [desk, log] : deskLogs_) {
        std::istringstream lines(log);
        std::string line;
        while (std::getline(lines, line)) {
            const std::size_t at = line.find("FIAS out: KA|");
            if (at == std::string::npos)
                continue;
            // Skips the 10 characters of "FIAS out: ", so the field parse starts at "KA|".
            const int ws = Number(RecordField(line.substr(at + 10), "WS"));
            // Only WS numbers that a KR at the PMS asked for are counted.
            if (requests_.contains(ws))
                sent[ws].push_back(desk);
        }
    }
    for (const auto& [ws, desks] : sent)
        if (desks.size() > 1) {
            std::string who;
            for (const int d : desks)
                who += " " + std::to_string(d);
            found.push_back("WS" + std::to_string(ws) + " answered " +
                            std::to_string(desks.size()) + " times, by desks" + who);
        }
    return found;
}

std::string PartitionChecker::Summary() const {
    return std::to_string(requests_.size()) + " KRs, " + std::to_string(answers_.size()) +
           " answers, " + std::to_string(cards_.size()) + " cards, " +
           std::to_string(lease_.size()) + " lease states";
}

int PartitionChecker::HolderAt(std::int64_t ms) const {
    const LeaseState* state = nullptr;
    for (const LeaseState& s : lease_)
        if (s.AtMs <= ms)
            state = &s;
    // The holder is 0 before the first state, after the lease was given up, or once its expiry is
    // at or before ms.
    if (!state || state->Holder.empty() || state->ExpiresMs <= ms)
        return 0;
    return Number(state->Holder.substr(4)); // "desk<n>"
}

std::vector<std::string> PartitionChecker::CardsUnderTheLease() const {
    std::vector<std::string> found;
    std::map<std::string, int> wsOfRoom;
    // If two WS numbers share a room, the larger WS wins, because the map is walked in ascending
    // order.
    for (const auto& [ws, room] : rooms_)
        wsOfRoom[room] = ws;
    for (const CardWritten& card : cards_) {
        const auto it = wsOfRoom.find(card.Room);
        if (it == wsOfRoom.end()) {
            found.push_back("a card for room " + card.Room + " on encoder " +
                            std::to_string(card.Desk) + " that no KR asked for");
            continue;
        }
        // at() finds the entry, because rooms_ and requests_ gain the same WS keys together in the
        // constructor.
        const int served = DeskOf(requests_.at(it->second).first);
        const int holder = HolderAt(card.StartMs);
        if (holder != served)
            found.push_back("WS" + std::to_string(it->second) + ": a card on encoder " +
                            std::to_string(card.Desk) + " begun at " + Ms(card.StartMs) +
                            " for desk " + std::to_string(served) + ", while the store named " +
                            (holder ? "desk " + std::to_string(holder) : std::string("nobody")));
    }
    return found;
}

std::optional<std::int64_t> PartitionChecker::FirstAnswerAfter(std::int64_t fromMs, int desk,
                                                               int notDesk) const {
    for (const Answer& a : answers_) {
        const int d = DeskOf(a.Connection);
        // A desk or notDesk of 0 turns that filter off. The first match in arrival order is
        // returned.
        if (a.SentMs >= fromMs && (desk == 0 || d == desk) && (notDesk == 0 || d != notDesk))
            return a.CameMs;
    }
    return std::nullopt;
}

std::optional<std::int64_t> PartitionChecker::LastAnswerFrom(int desk, std::int64_t fromMs) const {
    std::optional<std::int64_t> last;
    // Keeps overwriting, so the result is the last match in arrival order.
    for (const Answer& a : answers_)
        if (DeskOf(a.Connection) == desk && a.CameMs >= fromMs)
            last = a.CameMs;
    return last;
}

int PartitionChecker::AnswersFrom(int desk, std::int64_t fromMs, std::int64_t toMs) const {
    return static_cast<int>(std::count_if(answers_.begin(), answers_.end(), [&](const Answer& a) {
        // The window is half-open, from fromMs inclusive to toMs exclusive.
        return DeskOf(a.Connection) == desk && a.CameMs >= fromMs && a.CameMs < toMs;
    }));
}

} // namespace keyvane::test
