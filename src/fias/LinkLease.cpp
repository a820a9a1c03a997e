#include "fias/LinkLease.h"

#include "records/RecordBackend.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace keyvane {

using namespace std::chrono_literals;
namespace {

using std::chrono::milliseconds;

// Unlike the steady clock, this one runs on while the computer is suspended:
// a holder that slept through its lease knows it when it wakes.
milliseconds BootNow() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return milliseconds(static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
}

// One link per hotel: the lease is the one row with Link 1.
constexpr const char* LockTablesSql = "select pg_advisory_xact_lock(27510, 2)";
constexpr const char* CreateLeaseSql =
    "create table if not exists T_FiasLease(Link integer primary key, Holder text not null,"
    " Fence bigint not null, ExpiresAt timestamptz not null, ContestFrom timestamptz)";
constexpr const char* CreateDeskSql =
    "create table if not exists T_FiasDesk(DeskName text primary key, EncoderId integer not "
    "null, DeskAddress text not null, LastSeen timestamptz not null)";

// $1 name, $2 encoder, $3 address.
constexpr const char* RegisterSql =
    "insert into T_FiasDesk(DeskName, EncoderId, DeskAddress, LastSeen)"
    " values($1, $2::integer, $3, clock_timestamp()) on conflict (DeskName) do update set"
    " EncoderId=excluded.EncoderId, DeskAddress=excluded.DeskAddress, LastSeen=excluded.LastSeen";
// The first look that finds the lease expired starts the contest.
constexpr const char* MarkContestSql =
    "update T_FiasLease set ContestFrom=clock_timestamp() where Link=1 and Holder<>''"
    " and ContestFrom is null and ExpiresAt < clock_timestamp()";
// $1 name, $2 the take-over this desk holds (0: none), $3 term and $4
// contest wait in ms, $5 whether this desk may take it at all. The holder
// renews its own take-over; anyone else takes a lease given up, or one
// expired for the whole contest wait; a take-over grows the fencing
// number. Returns the fencing number held, if any.
constexpr const char* TakeSql =
    "insert into T_FiasLease(Link, Holder, Fence, ExpiresAt)"
    " select 1, $1, 1, clock_timestamp() + $3::bigint * interval '1 millisecond' where $5::boolean"
    " on conflict (Link) do update set"
    " Fence=case when T_FiasLease.Holder=$1 and T_FiasLease.Fence=$2::bigint"
    " then T_FiasLease.Fence else T_FiasLease.Fence + 1 end,"
    " Holder=$1, ExpiresAt=excluded.ExpiresAt, ContestFrom=null"
    " where (T_FiasLease.Holder=$1 and T_FiasLease.Fence=$2::bigint) or ($5::boolean and"
    " (T_FiasLease.Holder='' or (T_FiasLease.ExpiresAt < clock_timestamp()"
    " and T_FiasLease.ContestFrom <= clock_timestamp() - $4::bigint * interval '1 millisecond')))"
    " returning Fence";
constexpr const char* LeaseSql = "select Holder, Fence, floor(extract(epoch from ExpiresAt - "
                                 "clock_timestamp()) * 1000)::bigint from T_FiasLease where Link=1";
constexpr const char* DesksSql =
    "select DeskName, EncoderId, DeskAddress, floor(extract(epoch from clock_timestamp() - "
    "LastSeen) * 1000)::bigint from T_FiasDesk order by DeskName";
// $1 name, $2 fence: the next desk that looks takes it.
constexpr const char* ReleaseSql = "update T_FiasLease set Holder='', ContestFrom=null,"
                                   " ExpiresAt=clock_timestamp() where Link=1 and Holder=$1 and "
                                   "Fence=$2::bigint";
// The database's wall clock, as milliseconds since the epoch.
constexpr const char* ClockSql =
    "select floor(extract(epoch from clock_timestamp()) * 1000)::bigint";
constexpr const char* TablesThereSql = "select to_regclass('t_fiaslease') is not null and "
                                       "to_regclass('t_fiasdesk') is not null";

std::vector<LinkDesk> ReadDesks(const PgResult& rows) {
    std::vector<LinkDesk> desks;
    for (int r = 0; r < rows.Rows(); ++r)
        desks.push_back({rows.Value(r, 0), static_cast<std::int32_t>(std::stol(rows.Value(r, 1))),
                         rows.Value(r, 2), milliseconds(std::stoll(rows.Value(r, 3)))});
    return desks;
}

std::string HolderText(const std::string& holder) {
    return holder.empty() ? std::string("no desk") : "desk " + holder;
}

std::string HolderShown(const std::string& holder) {
    return holder.empty() ? std::string("无人持有") : "由" + holder + "持有";
}

milliseconds EpochMs(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<milliseconds>(t.time_since_epoch());
}

// Whole seconds, as the lines say them.
std::string Seconds(milliseconds span) {
    return std::to_string((std::abs(span.count()) + 500) / 1000);
}

} // namespace

LinkLease::LinkLease(std::string connectionText, LinkDesk self, LinkLeaseTimes times,
                     WallClock wallClock)
    : self_(std::move(self)), times_(times), wallClock_(std::move(wallClock)),
      connection_(std::move(connectionText), times.Limits) {}

LinkLease::~LinkLease() {
    Stop();
}

void LinkLease::Start(Report report, std::function<void()> changed) {
    if (thread_.joinable())
        return;
    report_ = std::move(report);
    changed_ = std::move(changed);
    stop_ = false;
    thread_ = std::thread([this] { Loop(); });
}

void LinkLease::Stop() {
    if (!thread_.joinable())
        return;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

LinkLease::Standing LinkLease::Now() const {
    std::lock_guard lock(mutex_);
    return NowLocked();
}

LinkLease::Standing LinkLease::NowLocked() const {
    if (fence_ == 0)
        return Standing::StandBy;
    if (BootNow() < validUntil_)
        return answering_ ? Standing::Hold : Standing::HoldWithoutDatabase;
    if (!answering_ && FailsafeHoldsLocked())
        return Standing::HoldWithoutDatabase;
    return Standing::Unsure;
}

bool LinkLease::FailsafeHoldsLocked() const {
    return false;
}

bool LinkLease::MayTakeLocked() const {
    return BootNow() >= candidateAgainAt_;
}

bool LinkLease::MayServe() const {
    const Standing now = Now();
    return now == Standing::Hold || now == Standing::HoldWithoutDatabase;
}

void LinkLease::GiveUp(milliseconds wait) {
    {
        std::lock_guard lock(mutex_);
        if (fence_ == 0)
            return;
        givingUp_ = fence_;
        fence_ = 0;
        candidateAgainAt_ = BootNow() + wait;
        watched_ = Standing::StandBy;
    }
    wake_.notify_all();
    changed_();
}

bool LinkLease::AnotherCandidate(milliseconds seenWithin) const {
    std::lock_guard lock(mutex_);
    return std::any_of(desks_.begin(), desks_.end(), [&](const LinkDesk& desk) {
        return desk.Name != self_.Name && desk.Unseen < seenWithin;
    });
}

std::optional<milliseconds> LinkLease::ClockOffset() const {
    std::lock_guard lock(mutex_);
    return clockOffset_;
}

std::int64_t LinkLease::Fence() const {
    std::lock_guard lock(mutex_);
    return fence_;
}

std::string LinkLease::Holder() const {
    std::lock_guard lock(mutex_);
    return holder_;
}

std::optional<LinkDesk> LinkLease::DeskOfEncoder(std::int32_t encoderId) const {
    std::lock_guard lock(mutex_);
    std::optional<LinkDesk> found;
    for (const LinkDesk& desk : desks_)
        if (desk.EncoderId == encoderId && desk.Name != self_.Name &&
            (!found || desk.Unseen < found->Unseen))
            found = desk;
    return found;
}

LinkLease::Round LinkLease::Contest(bool mayTake) {
    if (!connection_.IsOpen()) {
        connection_.Connect();
        tablesMade_ = false;
    }
    if (!tablesMade_) {
        // Desks starting together must not make the tables twice.
        connection_.InTransaction({{LockTablesSql, {}}, {CreateLeaseSql, {}}, {CreateDeskSql, {}}});
        tablesMade_ = true;
    }
    std::int64_t fence = 0;
    {
        std::lock_guard lock(mutex_);
        fence = fence_;
    }
    const auto results = connection_.InTransaction({
        {RegisterSql, {self_.Name, std::to_string(self_.EncoderId), self_.Address}},
        {MarkContestSql, {}},
        {TakeSql,
         {self_.Name, std::to_string(fence), std::to_string(times_.Term.count()),
          std::to_string(times_.ContestWait.count()), mayTake ? "true" : "false"}},
        {LeaseSql, {}},
        {DesksSql, {}},
        {ClockSql, {}},
    });
    const milliseconds wallNow = EpochMs(wallClock_());
    Round round;
    round.ClockOffset = wallNow - milliseconds(std::stoll(results[5].Value(0, 0)));
    if (results[2].Rows() == 1)
        round.TakenFence = std::stoll(results[2].Value(0, 0));
    if (results[3].Rows() == 1)
        round.Holder = results[3].Value(0, 0);
    round.Desks = ReadDesks(results[4]);
    return round;
}

void LinkLease::Loop() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        const std::int64_t givingUp = std::exchange(givingUp_, 0);
        const bool mayTake = MayTakeLocked();
        lock.unlock();
        if (givingUp != 0)
            Release(givingUp);
        const milliseconds started = BootNow();
        try {
            Apply(Contest(mayTake), started);
        } catch (const RecordStoreError& e) {
            Failed(e.what());
        } catch (const std::exception& e) { // a value that does not read
            Failed(e.what());
        }
        lock.lock();
        const milliseconds pause = NowLocked() == Standing::Hold ? times_.Renew : times_.Look;
        const auto until = std::chrono::steady_clock::now() + pause;
        // Woken at the lease's end by the watch too, to say so then.
        while (!stop_ && givingUp_ == 0 && std::chrono::steady_clock::now() < until) {
            const milliseconds left = validUntil_ - BootNow();
            wake_.wait_until(lock, left > 0ms
                                       ? std::min(until, std::chrono::steady_clock::now() + left)
                                       : until);
            lock.unlock();
            Watch();
            lock.lock();
        }
    }
    const std::int64_t fence = std::exchange(fence_, 0);
    const std::int64_t givingUp = std::exchange(givingUp_, 0);
    lock.unlock();
    if (fence != 0 || givingUp != 0)
        Release(fence != 0 ? fence : givingUp);
}

void LinkLease::Watch() {
    bool stopped = false;
    {
        std::lock_guard lock(mutex_);
        const Standing now = NowLocked();
        if (now == watched_)
            return;
        stopped = watched_ == Standing::HoldWithoutDatabase && now == Standing::Unsure;
        watched_ = now;
    }
    if (stopped)
        report_("FIAS link: the lease may have run out without the shared store; this desk "
                "serves the link no more until the store answers",
                "FIAS链路：共享数据库无应答，租约可能已到期，本台暂停链路，等待数据库恢复");
    changed_();
}

void LinkLease::SayClockOffset(milliseconds offset) {
    std::string line, shown;
    {
        std::lock_guard lock(mutex_);
        clockOffset_ = offset;
        const milliseconds size = offset < 0ms ? -offset : offset;
        // Said once when it begins and once when it ends, not at each look;
        // a second of slack keeps a difference near the limit from saying
        // it again and again.
        if (!clockOffsetSaid_ && size > times_.ClockOffsetSaid) {
            clockOffsetSaid_ = true;
            const bool ahead = offset > 0ms;
            line = "FIAS link: this desk's clock is " + Seconds(offset) + " s " +
                   (ahead ? "ahead of" : "behind") +
                   " the shared store's; cards take their times from this desk's clock";
            shown = std::string("FIAS链路：本机时钟比共享数据库") + (ahead ? "快" : "慢") +
                    Seconds(offset) + "秒，请校准时钟";
        } else if (clockOffsetSaid_ && size + 1s <= times_.ClockOffsetSaid) {
            clockOffsetSaid_ = false;
            line = "FIAS link: this desk's clock agrees with the shared store's again";
            shown = "FIAS链路：本机时钟已与共享数据库一致";
        }
    }
    if (!line.empty())
        report_(line, shown);
}

void LinkLease::Apply(const Round& round, milliseconds started) {
    std::vector<std::pair<std::string, std::string>> lines; // logged, shown
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        const Standing before = NowLocked();
        const std::int64_t oldFence = fence_;
        const std::string oldHolder = holder_;
        if (!answering_)
            lines.emplace_back("FIAS link: the shared store answers again",
                               "FIAS链路：共享数据库已恢复应答");
        answering_ = true;
        holder_ = round.Holder;
        desks_ = round.Desks;
        // A renewal on its way when the lease was given up does not take it back.
        if (round.TakenFence && givingUp_ == 0) {
            fence_ = *round.TakenFence;
            validUntil_ = started + times_.Term - times_.Margin;
            if (fence_ != oldFence)
                lines.emplace_back("FIAS link: this desk (" + self_.Name +
                                       ") holds the link now (take-over " + std::to_string(fence_) +
                                       ")",
                                   "FIAS链路：本台（" + self_.Name + "）已接管链路（第" +
                                       std::to_string(fence_) + "次接管）");
        } else {
            fence_ = 0;
            if (oldFence != 0)
                lines.emplace_back("FIAS link: lease lost; " + HolderText(holder_) +
                                       " holds the link now",
                                   "FIAS链路：本台已失去链路，现" + HolderShown(holder_));
            else if (holder_ != oldHolder && !holder_.empty())
                lines.emplace_back("FIAS link: standing by; desk " + holder_ + " holds the link",
                                   "FIAS链路：待命，链路由" + holder_ + "持有");
        }
        watched_ = NowLocked();
        changed = watched_ != before || fence_ != oldFence;
    }
    for (const auto& [line, shown] : lines)
        report_(line, shown);
    SayClockOffset(round.ClockOffset);
    if (changed)
        changed_();
}

void LinkLease::Failed(const std::string& text) {
    std::string line, shown;
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        const Standing before = NowLocked();
        const bool first = answering_;
        answering_ = false;
        watched_ = NowLocked();
        if (first) {
            const bool kept = watched_ == Standing::HoldWithoutDatabase;
            line = "FIAS link: the shared store does not answer (" + text + "); " +
                   (fence_ == 0 ? "standing by"
                    : kept      ? "this desk keeps the link until its lease could run out"
                                : "the link waits until it answers");
            shown = "FIAS链路：共享数据库无应答（" + text + "）；" +
                    (fence_ == 0 ? "待命"
                     : kept      ? "本台在租约可能到期前继续持有链路"
                                 : "链路等待数据库恢复应答");
        }
        changed = watched_ != before;
    }
    if (!line.empty())
        report_(line, shown);
    if (changed)
        changed_();
}

void LinkLease::Release(std::int64_t fence) {
    try {
        if (!connection_.IsOpen())
            connection_.Connect();
        connection_.Exec(ReleaseSql, {self_.Name, std::to_string(fence)});
        report_("FIAS link: this desk gives the link up", "FIAS链路：本台已交出链路");
    } catch (const RecordStoreError& e) {
        // It expires by itself.
        report_(std::string("FIAS link: this desk gives the link up; the shared store did not "
                            "hear it (") +
                    e.what() + ")",
                std::string("FIAS链路：本台已交出链路；共享数据库未收到（") + e.what() + "）");
    }
    changed_();
}

LinkLeaseView LinkLease::Read(const std::string& connectionText, PgLimits limits) {
    PgConnection connection(connectionText, limits);
    connection.Connect();
    LinkLeaseView view;
    if (connection.Exec(TablesThereSql).Value(0, 0) != "t")
        return view;
    const PgResult lease = connection.Exec(LeaseSql);
    if (lease.Rows() == 1) {
        view.Holder = lease.Value(0, 0);
        view.Fence = std::stoll(lease.Value(0, 1));
        view.ExpiresIn = milliseconds(std::stoll(lease.Value(0, 2)));
    }
    view.Desks = ReadDesks(connection.Exec(DesksSql));
    return view;
}

} // namespace keyvane
