#pragma once

#include "records/shared/PgConnection.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace keyvane {

// A desk as the desks' registry in the shared store knows it.
struct LinkDesk {
    std::string Name;
    std::int32_t EncoderId = 0;
    std::string Address; // host:port of its door-lock port
    // Since it last registered, by the database's clock.
    std::chrono::milliseconds Unseen{0};
};

// The lease's timings. Every span that decides who may hold the link is
// measured by the database's clock; only the holder's own doubt (Margin)
// is measured on this computer, by a clock that also runs while it sleeps.
struct LinkLeaseTimes {
    // A lease not renewed for this long has expired.
    std::chrono::milliseconds Term{6000};
    // How often the holder renews it, and a candidate looks at it.
    std::chrono::milliseconds Renew{2000};
    std::chrono::milliseconds Look{1000};
    // An expired lease is taken only after it has been seen expired for
    // this long: a holder that was away from the database with everyone
    // else (a restart) renews first.
    std::chrono::milliseconds ContestWait{3000};
    // The holder doubts its lease this long before it expires.
    std::chrono::milliseconds Margin{1000};
    PgLimits Limits{std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)};
    // A difference between this desk's wall clock and the database's beyond
    // this is said: a desk whose clock runs ahead writes that start into
    // every card, and a lock may refuse a card that starts in the future.
    std::chrono::milliseconds ClockOffsetSaid{30000};
};

// Who holds the link and which desks there are, for a look from outside.
struct LinkLeaseView {
    std::string Holder; // empty: no desk
    std::int64_t Fence = 0;
    std::chrono::milliseconds ExpiresIn{0}; // negative: expired
    std::vector<LinkDesk> Desks;
};

// The FIAS link's lease in the shared store: exactly one candidate desk
// holds it; the others stand by. The only place that knows how it is
// decided. A thread of its own registers this desk and renews or contests
// the lease; the link asks Now() before it sends anything or starts a card,
// and the card path asks MayServe() again right before the encoder writes.
//
// A holder that cannot reach the store cannot tell "the store is down" from
// "I am cut off", and another desk may take the lease once it has expired
// by the database's clock: so it serves only until the lease could have
// run out by its own boot-time clock (the start of its last successful
// renewal, plus the term, less the margin), then waits for the store's word.
//
// In the store: one row of T_FiasLease (the holder's name, a fencing number
// that grows with each take-over, an expiry set by the database's clock)
// and a row per desk in T_FiasDesk (its name, encoder, address and when it
// last registered, again by the database's clock).
class LinkLease {
  public:
    enum class Standing {
        StandBy, // another desk holds it, or none yet
        Hold,    // this desk, renewed in time
        // This desk; the store stopped answering, and the lease cannot have
        // run out yet by this desk's own watch.
        HoldWithoutDatabase,
        // This desk held it, but it may have run out (a renewal overdue, or
        // the store away past the lease's end): serve nothing, wait.
        Unsure,
    };
    // A change as the log says it, and as the front desk's window shows it.
    using Report = std::function<void(const std::string& line, const std::string& shown)>;

    // A desk of the registry that has not registered for this long is not
    // asked: orders for its encoder are answered at once.
    static constexpr std::chrono::seconds DeskUnseenLimit{30};

    // This computer's wall clock, compared with the database's at each look.
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    LinkLease(std::string connectionText, LinkDesk self, LinkLeaseTimes times = {},
              WallClock wallClock = std::chrono::system_clock::now);
    // Gives the lease up, as Stop.
    ~LinkLease();
    LinkLease(const LinkLease&) = delete;
    LinkLease& operator=(const LinkLease&) = delete;

    // Starts the thread. `report` gets a line for each change (taken,
    // standing by, lost, given up, the store away while holding);
    // `changed` is called after every change of Now().
    void Start(Report report, std::function<void()> changed);
    // Gives the lease up at once, if held, and ends the thread.
    void Stop();

    Standing Now() const;
    // Whether this desk may still write a card or send a record for the
    // link, by its own watch: held, and not past the lease's end by the
    // boot-time clock less the margin. Cheap; any thread; asked under the
    // encoder's gate right before a card is written.
    bool MayServe() const;
    // The link has been down too long while this desk held it: the lease is
    // given up at once (Now() says StandBy), so that another candidate
    // tries, and this desk does not take it again for `wait`.
    void GiveUp(std::chrono::milliseconds wait);
    // Whether another desk of the registry was seen lately enough to take
    // the link over.
    bool AnotherCandidate(std::chrono::milliseconds seenWithin) const;
    // This desk's wall clock less the database's, from the last look;
    // nullopt before the first.
    std::optional<std::chrono::milliseconds> ClockOffset() const;
    // The take-over this desk holds (0: none).
    std::int64_t Fence() const;
    std::string Holder() const;
    const std::string& DeskName() const { return self_.Name; }
    // The registered desk of an encoder other than this desk's, the most
    // recently seen if several registered it.
    std::optional<LinkDesk> DeskOfEncoder(std::int32_t encoderId) const;

    // One look at the lease and the registry; throws RecordStoreError.
    static LinkLeaseView Read(const std::string& connectionText, PgLimits limits);
    // The lease's tables and the functions that take, renew and give it
    // up, made when missing (MakeMissing; the names of those made); then,
    // unless `deskName` is empty, a RecordStoreError when the connection's
    // role may not hold the lease as that desk (a desk's own role holds it
    // as itself only).
    static std::vector<std::string> MakeTables(PgConnection& connection,
                                               const std::string& deskName);
    // As the tables' owner (keyvane-migrate --desk-role): T_FiasDesk's
    // row-level security (for a table an earlier version made), and what
    // a desk's role may do: read both tables, register and renew its own
    // row of T_FiasDesk, and call the lease's functions.
    static void GrantDeskRole(PgConnection& connection, const std::string& role);

  private:
    struct Round {
        std::optional<std::int64_t> TakenFence; // this desk holds it
        std::string Holder;
        std::vector<LinkDesk> Desks;
        std::chrono::milliseconds ClockOffset{0};
    };
    Round Contest(bool mayTake);
    void Loop();
    void Apply(const Round& round, std::chrono::milliseconds started);
    void Failed(const std::string& text);
    // Standing changes that come by the watch alone, between rounds.
    void Watch();
    void SayClockOffset(std::chrono::milliseconds offset);
    void Release(std::int64_t fence);
    Standing NowLocked() const;
    // Without the store, the holder keeps serving past its lease's end only
    // while every other registered candidate has acknowledged it within the
    // term over the desks' own channel (the failsafe). No such channel yet:
    // never.
    bool FailsafeHoldsLocked() const;
    // Whether this desk may take the lease at this look: not while it waits
    // after giving the link up, nor while an acknowledgement it gave a
    // holder (the failsafe) has not expired.
    bool MayTakeLocked() const;

    const LinkDesk self_;
    const LinkLeaseTimes times_;
    const WallClock wallClock_;
    PgConnection connection_;
    bool tablesMade_ = false;
    Report report_;
    std::function<void()> changed_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::int64_t fence_ = 0;
    std::chrono::milliseconds validUntil_{0}; // boot-clock time
    bool answering_ = true;
    Standing watched_ = Standing::StandBy;          // as last reported
    std::int64_t givingUp_ = 0;                     // the take-over to give up at the next round
    std::chrono::milliseconds candidateAgainAt_{0}; // boot-clock time
    std::optional<std::chrono::milliseconds> clockOffset_;
    bool clockOffsetSaid_ = false;
    std::string holder_;
    std::vector<LinkDesk> desks_;
    std::thread thread_;
};

} // namespace keyvane
