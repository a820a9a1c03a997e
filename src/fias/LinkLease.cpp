#include "fias/LinkLease.h"

#include "records/RecordBackend.h"
#include "records/shared/DeskRole.h"
#include "records/shared/StoreSchema.h"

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
// A desk's own role registers and renews its own row alone; the tables'
// owner is not held to it.
std::vector<std::string> SecureDeskRows() {
    return SecureRows(
        "T_FiasDesk",
        {{"keyvane_desks_read", "for select using (true)"},
         {"keyvane_desk_registers", "for insert with check (DeskName = current_user)"},
         {"keyvane_desk_renews", "for update using (true) with check (DeskName = current_user)"}});
}

// The lease is taken, renewed and given up only through these functions,
// security definers of the tables' owner: a desk's own role may not write
// T_FiasLease, and holds the lease under its own name alone (the owner, as
// every desk did before roles of their own, under any). The system's
// search path, the tables named with their schema; nobody but the owner
// may call them until granted. Made when missing, never replaced.
constexpr const char* TakeSignature = "keyvane_lease_take(text, bigint, bigint, bigint, boolean)";
constexpr const char* ReleaseSignature = "keyvane_lease_release(text, bigint)";
std::string CreateFunction(const std::string& signature, const std::string& definition) {
    return "do $do$ begin if to_regprocedure(format('%I." + signature +
           "', current_schema())) is null then execute format($create$create function %1$I." +
           definition + "$create$, current_schema()); execute format('revoke all on function %I." +
           signature + " from public', current_schema()); end if; end $do$";
}
// Inside format(), %% is a % and %1$I the tables' schema.
constexpr const char* DeskMayHold =
    " if desk is null or desk = '' or (desk <> session_user and not pg_has_role(session_user,"
    " (select relowner from pg_class where oid = '%1$I.t_fiaslease'::regclass), 'MEMBER')) then"
    " raise exception using errcode = '42501', message = format('the database role %%s holds"
    " the FIAS lease and registers as desk %%s only, not as desk %%s: DeskName in [FiasOption]"
    " must be the role''s name', session_user, session_user, desk);"
    " end if;";
constexpr const char* Definer =
    " language plpgsql security definer set search_path = pg_catalog, pg_temp as $body$";
// desk, the take-over it holds (0: none), the term and the contest wait in
// ms, whether it may take the lease at all. The first look that finds the
// lease expired starts the contest. The holder renews its own take-over;
// anyone else takes a lease given up, or one expired for the whole contest
// wait; a take-over grows the fencing number. The fencing number held, if
// any. A term is at most a minute: no desk holds the lease for years.
constexpr const char* TakeBody =
    " if term_ms is null or term_ms not between 1 and 60000 or contest_ms is null"
    " or contest_ms < 0 then raise exception using errcode = '22023', message ="
    " format('a lease term of %%s ms (1 to 60000) or a contest wait of %%s ms (0 or more)"
    " is not taken', term_ms, contest_ms);"
    " end if;"
    " update %1$I.T_FiasLease set ContestFrom = clock_timestamp() where Link = 1"
    " and Holder <> '' and ContestFrom is null and ExpiresAt < clock_timestamp();"
    " insert into %1$I.T_FiasLease as l (Link, Holder, Fence, ExpiresAt)"
    " select 1, desk, 1, clock_timestamp() + term_ms * interval '1 millisecond'"
    " where may_take on conflict (Link) do update set"
    " Fence = case when l.Holder = desk and l.Fence = held then l.Fence else l.Fence + 1 end,"
    " Holder = desk, ExpiresAt = excluded.ExpiresAt, ContestFrom = null"
    " where (l.Holder = desk and l.Fence = held) or (may_take and (l.Holder = ''"
    " or (l.ExpiresAt < clock_timestamp()"
    " and l.ContestFrom <= clock_timestamp() - contest_ms * interval '1 millisecond')))"
    " returning l.Fence into taken;"
    " return taken;";
// desk, the take-over it gives up: the next desk that looks takes it.
constexpr const char* ReleaseBody =
    " update %1$I.T_FiasLease set Holder = '', ContestFrom = null,"
    " ExpiresAt = clock_timestamp() where Link = 1 and Holder = desk and Fence = held;";
std::string CreateTakeSql() {
    return CreateFunction(TakeSignature, std::string("keyvane_lease_take(desk text, held bigint,"
                                                     " term_ms bigint, contest_ms bigint,"
                                                     " may_take boolean) returns bigint") +
                                             Definer + " declare taken bigint; begin" +
                                             DeskMayHold + TakeBody + " end $body$");
}
std::string CreateReleaseSql() {
    return CreateFunction(
        ReleaseSignature,
        std::string("keyvane_lease_release(desk text, held bigint) returns void") + Definer +
            " begin" + DeskMayHold + ReleaseBody + " end $body$");
}
// $1 the desk's name: whether this role may hold the lease under it.
constexpr const char* MayHoldSql =
    "select $1 = session_user or pg_has_role(session_user, (select relowner from pg_class"
    " where oid = 'T_FiasLease'::regclass), 'MEMBER')";

// $1 name, $2 encoder, $3 address.
constexpr const char* RegisterSql =
    "insert into T_FiasDesk(DeskName, EncoderId, DeskAddress, LastSeen)"
    " values($1, $2::integer, $3, clock_timestamp()) on conflict (DeskName) do update set"
    " EncoderId=excluded.EncoderId, DeskAddress=excluded.DeskAddress, LastSeen=excluded.LastSeen";
// $1 name, $2 the take-over this desk holds (0: none), $3 term and $4
// contest wait in ms, $5 whether this desk may take it at all: the
// fencing number held, null when none.
constexpr const char* TakeSql =
    "select keyvane_lease_take($1, $2::bigint, $3::bigint, $4::bigint, $5::boolean)";
constexpr const char* LeaseSql = "select Holder, Fence, floor(extract(epoch from ExpiresAt - "
                                 "clock_timestamp()) * 1000)::bigint from T_FiasLease where Link=1";
constexpr const char* DesksSql =
    "select DeskName, EncoderId, DeskAddress, floor(extract(epoch from clock_timestamp() - "
    "LastSeen) * 1000)::bigint from T_FiasDesk order by DeskName";
// $1 name, $2 fence: the next desk that looks takes it.
constexpr const char* ReleaseSql = "select keyvane_lease_release($1, $2::bigint)";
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
        MakeTables(connection_, self_.Name);
        tablesMade_ = true;
    }
    std::int64_t fence = 0;
    {
        std::lock_guard lock(mutex_);
        fence = fence_;
    }
    const auto results = connection_.InTransaction({
        {RegisterSql, {self_.Name, std::to_string(self_.EncoderId), self_.Address}},
        {TakeSql,
         {self_.Name, std::to_string(fence), std::to_string(times_.Term.count()),
          std::to_string(times_.ContestWait.count()), mayTake ? "true" : "false"}},
        {LeaseSql, {}},
        {DesksSql, {}},
        {ClockSql, {}},
    });
    const milliseconds wallNow = EpochMs(wallClock_());
    Round round;
    round.ClockOffset = wallNow - milliseconds(std::stoll(results[4].Value(0, 0)));
    if (!results[1].IsNull(0, 0))
        round.TakenFence = std::stoll(results[1].Value(0, 0));
    if (results[2].Rows() == 1)
        round.Holder = results[2].Value(0, 0);
    round.Desks = ReadDesks(results[3]);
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

std::vector<std::string> LinkLease::MakeTables(PgConnection& connection,
                                               const std::string& deskName) {
    std::vector<std::string> makeDesk = SecureDeskRows();
    makeDesk.insert(makeDesk.begin(), CreateDeskSql);
    // Desks starting together must not make them twice.
    std::vector<std::string> made = MakeMissing(
        connection, LockTablesSql,
        {{"T_FiasLease", TableThere("t_fiaslease"), {CreateLeaseSql}},
         {"T_FiasDesk", TableThere("t_fiasdesk"), makeDesk},
         {"keyvane_lease_take", FunctionThere(TakeSignature), {CreateTakeSql()}},
         {"keyvane_lease_release", FunctionThere(ReleaseSignature), {CreateReleaseSql()}}});
    // Said in so many words, rather than by the registry's refusal.
    if (!deskName.empty() && connection.Exec(MayHoldSql, {deskName}).Value(0, 0) != "t")
        throw RecordStoreError("this desk's DeskName " + deskName +
                                   " is not its database role in RecordStore: a desk's own role "
                                   "registers and holds the FIAS lease under its own name only",
                               false);
    return made;
}

void LinkLease::GrantDeskRole(PgConnection& connection, const std::string& role) {
    std::vector<std::string> statements = SecureDeskRows();
    const std::string r = DeskRole::Quoted(connection, role);
    for (const std::string& grant : {
             "revoke all on table T_FiasLease, T_FiasDesk from " + r,
             std::string("revoke all on function ") + TakeSignature + ", " + ReleaseSignature +
                 " from " + r,
             "grant select on T_FiasLease to " + r,
             "grant select, insert, update (EncoderId, DeskAddress, LastSeen) on T_FiasDesk to " +
                 r,
             std::string("grant execute on function ") + TakeSignature + ", " + ReleaseSignature +
                 " to " + r,
         })
        statements.push_back(grant);
    for (const std::string& statement : statements)
        connection.Exec(statement);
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
