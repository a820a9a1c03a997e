#pragma once

#include "desk/CardOrder.h"
#include "desk/CardOutcome.h"
#include "desk/EncoderDirectory.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace keyvane {

struct CardContext;
class DeskLink;
class JobThread;

struct CardServiceTimes {
    // Another desk still at the order before after this long is late: a
    // new order for its encoder hears that rather than "busy" for a minute.
    std::chrono::milliseconds LateAfter{9000};
    // An order at another desk with no answer by then is given up.
    std::chrono::milliseconds RemoteAnswerLimit{60000};
    // Stays waiting to be ended, the one being ended included.
    std::size_t EndStaysMost = 64;
};

// The desk's one card service: every way in hands it its orders. This
// desk's encoder is worked through the card paths (CardOperations) under
// the gate, which is its one queue: an order that waits its turn (the XML
// port's) waits there on its own thread; the others run on the encoder's
// one thread and find it Busy while anything holds the gate. Another
// desk's encoder has one thread too, and is asked through the desk link.
// An order that does not wait its turn finds an encoder at work Busy, or
// DeskLate when the other desk has let the order before go unanswered past
// LateAfter. Stays end on
// one thread of their own, each waiting for the gate, so that an issue of
// the room does not end half before the stay and half after.
//
// It fills in each issue's intent Request (what asked, and who) and counts
// the cards written in the desk's figures by the way they came.
class CardService {
  public:
    using Done = std::function<void(const CardOutcome&)>;

    // Threads for the encoders the directory names are made here; those of
    // the desks' registry when first asked for.
    CardService(const CardContext& cards, const EncoderDirectory& encoders, DeskLink& link,
                CardServiceTimes times = {});
    // Waits for every order still taken.
    ~CardService();
    CardService(const CardService&) = delete;
    CardService& operator=(const CardService&) = delete;

    // The outcome now (Busy, DeskLate, DeskDown for a desk the registry has
    // not seen lately, UnknownEncoder, Stopping); or nullopt when the order
    // went to its encoder's thread, which calls `done` with the outcome
    // once it counts itself free again, so that an order made on hearing
    // the outcome does not find the encoder busy.
    std::optional<CardOutcome> Submit(CardOrder order, Done done);
    // The outcome, waited for: for a way that serves each request on a
    // thread of its own. An order that waits its turn on this desk's
    // encoder runs on the calling thread.
    CardOutcome Run(CardOrder order);

    // From now on orders that do not wait their turn are answered Stopping.
    // Those that wait still get it: a gate closed by the stop lets them go
    // without the encoder, as failed.
    void RefuseNew();

    const EncoderDirectory& Encoders() const { return encoders_; }

  private:
    struct Worker;

    // Perform, counted in the desk's figures.
    CardOutcome Performed(const CardOrder& order, const EncoderRoute& route);
    CardOutcome Perform(const CardOrder& order, const EncoderRoute& route);
    CardOutcome PerformHere(const CardOrder& order);
    CardOutcome PerformThere(const CardOrder& order, const EncoderRoute& route);
    CardOutcome EndStay(const CardOrder& order);
    // A guest card's stay, with the guest and register of its issue record.
    CardRead Matched(std::int64_t cardNo, const GuestCard& card) const;
    // Null when no thread can be made for it.
    Worker* WorkerOf(std::int32_t encoderId);
    void Log(const std::string& line) const;

    const CardContext& cards_;
    const EncoderDirectory& encoders_;
    DeskLink& link_;
    const CardServiceTimes times_;
    std::atomic<bool> refusing_{false};

    std::mutex mutex_;
    std::map<std::int32_t, std::unique_ptr<Worker>> workers_; // by encoder
    std::unique_ptr<JobThread> endStays_;
    std::uint64_t nextId_ = 1;
};

} // namespace keyvane
