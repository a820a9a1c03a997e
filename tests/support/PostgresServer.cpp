/*
 * Runs a private PostgreSQL cluster for tests. The constructor finds the newest installed server,
 * runs initdb into a temporary directory, appends settings (and, given a listen address, TLS and a
 * hostssl rule), writes the password file, spawns a watchdog and starts the server. As() prefixes
 * every server program with runuser when the process is root, and Run executes such commands,
 * throwing with their output on failure. Start, Stop, Pause and Resume keep running_ and paused_,
 * which the destructor reads to stop a running server. SQL goes through libpq as keyvane, and
 * ConnectionTextAs gives each other role a password once, tracked in logins_.
 */
#include "support/PostgresServer.h"

#include "support/ChildProcess.h"
#include "tls/CertificateMaker.h"

#include <libpq-fe.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

// Passed to posix_spawn, so the watchdog's shell gets this process's environment.
extern char** environ;

namespace keyvane::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* Runuser = "/usr/sbin/runuser";

// The newest server of Debian's packages.
std::string ServerBinDir() {
    std::string best;
    int bestVersion = -1;
    // With ec, a missing /usr/lib/postgresql does not throw; the loop runs zero times and the
    // function throws its own message.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string name = e.path().filename().string();
        // Only all-digit names are version directories; of those holding bin/pg_ctl the highest
        // number wins, e.g. 16 over 15, returned with a trailing slash so program names append
        // directly.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (!fs::exists(e.path() / "bin" / "pg_ctl"))
            continue;
        if (const int version = std::stoi(name); version > bestVersion) {
            bestVersion = version;
            best = (e.path() / "bin").string() + "/";
        }
    }
    if (best.empty())
        throw std::runtime_error("no PostgreSQL server under /usr/lib/postgresql "
                                 "(Debian package postgresql)");
    return best;
}

// words groups of 8 hex digits, so RandomHex(3) gives 24 characters.
std::string RandomHex(int words) {
    std::random_device random;
    std::string text;
    char part[9];
    for (int i = 0; i < words; ++i) {
        std::snprintf(part, sizeof part, "%08x", random());
        text += part;
    }
    return text;
}

// Deleters that let unique_ptr free libpq connections and results on every exit, throws included.
struct Disconnect {
    void operator()(PGconn* c) const { PQfinish(c); }
};
struct Clear {
    void operator()(PGresult* r) const { PQclear(r); }
};

} // namespace

PostgresServer::PostgresServer(Options options)
    : runUnder_(options.RunUnder), root_(::geteuid() == 0) {
    bin_ = ServerBinDir();
    data_ = dir_.File("data");
    run_ = dir_.File("run");
    passFile_ = dir_.File("pgpass");
    password_ = "kv-" + RandomHex(3);
    const std::string pwFile = dir_.File("pwfile");
    fs::create_directory(data_);
    fs::create_directory(run_);
    WriteFile(pwFile, password_ + "\n");
    ::chmod(data_.c_str(), 0700);
    ::chmod(pwFile.c_str(), 0600);
    if (root_) {
        const passwd* pw = ::getpwnam("postgres");
        if (!pw)
            throw std::runtime_error("no user postgres (Debian package postgresql)");
        // The server's user reaches into our directory, and owns its parts.
        ::chmod(dir_.Path().c_str(), 0755);
        for (const std::string& p : {data_, run_, pwFile})
            if (::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0)
                throw std::runtime_error("chown " + p + ": " + std::strerror(errno));
    }

    // The superuser keyvane gets the single line of pwFile as its password; --no-sync skips
    // flushing the new cluster's files to disk.
    std::vector<std::string> initdb = As("initdb");
    initdb.insert(initdb.end(), {"-D", data_, "-U", "keyvane", "--auth=scram-sha-256",
                                 "--pwfile=" + pwFile, "-E", "UTF8", "--no-locale", "--no-sync"});
    Run(initdb);
    // Once initdb has read it the file goes; the password is then kept only in password_ and the
    // password file.
    fs::remove(pwFile);
    {
        // Appended lines come after initdb's defaults, and in postgresql.conf the last setting of
        // a name wins.
        std::ofstream conf(data_ + "/postgresql.conf", std::ios::app);
        conf << "listen_addresses = '" << options.ListenAddress << "'\n"
             << "unix_socket_directories = '" << run_ << "'\n"
             << "port = 5432\nmax_connections = 40\nshared_buffers = 16MB\n";
        if (!options.Durable)
            conf << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n";
    }
    if (!options.ListenAddress.empty()) {
        // A store reached over a network must be spoken to over TLS, its
        // certificate checked: as a hotel's is set up.
        const CertificatePaths ca{dir_.File("ca.pem"), dir_.File("ca-key.pem")};
        // Inside the data directory, where the relative names ssl_cert_file and ssl_key_file are
        // resolved.
        const CertificatePaths server{data_ + "/server.crt", data_ + "/server.key"};
        CertificateMaker::MakeHotelCa("keyvane-test-store-ca", ca);
        CertificateMaker::MakeCertificate(ca, "store", {options.ListenAddress}, server);
        caFile_ = ca.Certificate;
        if (root_) {
            // The check above already threw when there is no postgres user, so pw is used without
            // a test.
            const passwd* pw = ::getpwnam("postgres");
            for (const std::string& p : {server.Certificate, server.Key})
                if (::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0)
                    throw std::runtime_error("chown " + p + ": " + std::strerror(errno));
        }
        std::ofstream(data_ + "/postgresql.conf", std::ios::app)
            << "ssl = on\nssl_cert_file = 'server.crt'\nssl_key_file = 'server.key'\n";
        // Any IPv4 client, but only over TLS and only with SCRAM.
        std::ofstream(data_ + "/pg_hba.conf", std::ios::app)
            << "hostssl all all 0.0.0.0/0 scram-sha-256\n";
    }
    // host:port:database:user:password with wildcards; libpq ignores such a file readable by group
    // or others, hence 0600.
    WriteFile(passFile_, "*:*:*:keyvane:" + password_ + "\n");
    ::chmod(passFile_.c_str(), 0600);

    // Should this process die without its destructor, the watchdog sees its
    // pipe close and stops the server. Its own session: a kill of our
    // process group does not take it along.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    // Each part single-quoted for sh, so paths with blanks survive.
    std::string stop;
    for (const std::string& part : As("pg_ctl"))
        stop += "'" + part + "' ";
    // read x returns when the pipe gives end of file, i.e. every write end is closed; the shell
    // then stops the server immediately and deletes the whole directory.
    const std::string script = "read x; " + stop + "-D '" + data_ +
                               "' -m immediate -w stop >/dev/null 2>&1; rm -rf '" + dir_.Path() +
                               "'";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The read end becomes the shell's stdin; O_CLOEXEC closes both originals at exec, so the
    // shell holds no write end of its own that would keep it waiting.
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    const int rc = ::posix_spawn(&watchdog_, "/bin/sh", &actions, &attributes,
                                 const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[0]);
    if (rc != 0) {
        ::close(fds[1]);
        watchdog_ = -1;
        throw std::runtime_error(std::string("watchdog: ") + std::strerror(rc));
    }
    watchdogPipe_ = fds[1];
    // Start runs last, so the watchdog is already there should the server come up and this process
    // die.
    Start();
}

PostgresServer::~PostgresServer() {
    if (running_) {
        try {
            std::vector<std::string> stop = As("pg_ctl");
            stop.insert(stop.end(), {"-D", data_, "-m", "immediate", "-w", "stop"});
            Resume(); // a paused server does not stop
            Run(stop);
        } catch (const std::exception&) {
            // The watchdog tries once more.
        }
    }
    // Closing the write end wakes the watchdog, which runs its own stop and rm -rf; waitpid then
    // waits until that cleanup is done.
    if (watchdogPipe_ >= 0)
        ::close(watchdogPipe_);
    if (watchdog_ > 0)
        ::waitpid(watchdog_, nullptr, 0);
}

// Not root: just the program's path. Root: run as postgres via runuser, with env -C / so it starts
// in / and not in a directory postgres may not enter.
std::vector<std::string> PostgresServer::As(const std::string& program) const {
    if (!root_)
        return {bin_ + program};
    // As the server's user, from a directory it may enter.
    return {Runuser, "-u", "postgres", "--", "/usr/bin/env", "-C", "/", bin_ + program};
}

// command[0] is the program, the rest its arguments, run in the temporary directory with 120 s to
// finish; any non-zero status throws with the command, status, stdout and stderr.
void PostgresServer::Run(const std::vector<std::string>& command) const {
    Child child(command[0], std::vector<std::string>(command.begin() + 1, command.end()), {},
                dir_.Path());
    const RunResult r = child.Finish(std::chrono::seconds(120));
    if (r.Status != 0) {
        std::string text;
        for (const auto& part : command)
            text += part + " ";
        throw std::runtime_error(text + "failed (" + std::to_string(r.Status) + "): " + r.Out +
                                 r.Err);
    }
}

void PostgresServer::Start() {
    // runUnder_ comes first, so a wrapper ending in "--" runs pg_ctl; -w -t 60 waits up to 60 s
    // for the server to accept connections.
    std::vector<std::string> start = runUnder_;
    for (const std::string& part : As("pg_ctl"))
        start.push_back(part);
    start.insert(start.end(), {"-D", data_, "-l", run_ + "/server.log", "-w", "-t", "60", "start"});
    Run(start);
    running_ = true;
}

void PostgresServer::Stop() {
    std::vector<std::string> stop = As("pg_ctl");
    stop.insert(stop.end(), {"-D", data_, "-m", "fast", "-w", "stop"});
    // A failure throws before running_ is cleared, so the destructor still tries to stop it.
    Run(stop);
    running_ = false;
}

std::vector<pid_t> PostgresServer::ServerProcesses() const {
    // The first line of postmaster.pid is the postmaster's pid; its children are found by scanning
    // /proc for processes whose parent is that pid.
    std::ifstream pidFile(data_ + "/postmaster.pid");
    pid_t postmaster = 0;
    if (!(pidFile >> postmaster) || postmaster <= 0)
        throw std::runtime_error("no postmaster.pid in " + data_);
    std::vector<pid_t> pids{postmaster};
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        // Only all-digit entries of /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream statFile(e.path() / "stat");
        std::string stat;
        std::getline(statFile, stat);
        // pid (comm) state ppid ...: the name may hold blanks and brackets.
        const auto close = stat.rfind(')');
        // A process that went away before its stat was read leaves an empty line and is skipped
        // here.
        if (close == std::string::npos)
            continue;
        char state = 0;
        pid_t parent = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
            parent == postmaster)
            pids.push_back(std::stoi(name));
    }
    return pids;
}

void PostgresServer::Pause() {
    // Only the postmaster and its direct children receive the signal.
    for (const pid_t pid : ServerProcesses())
        ::kill(pid, SIGSTOP);
    paused_ = true;
}

void PostgresServer::Resume() {
    for (const pid_t pid : ServerProcesses())
        ::kill(pid, SIGCONT);
    paused_ = false;
}

// A directory as host makes libpq use the Unix socket there; the password comes from the password
// file.
std::string PostgresServer::ConnectionText(const std::string& database) const {
    return "host=" + run_ + " port=5432 user=keyvane dbname=" + database + " passfile=" + passFile_;
}

std::string PostgresServer::ConnectionTextAs(const std::string& database, const std::string& role) {
    const std::string text = "host=" + run_ + " port=5432 user=" + role + " dbname=" + database +
                             " passfile=" + passFile_;
    // A role in logins_ already has its line in the password file, so no connection is made.
    if (logins_.contains(role))
        return text;
    std::unique_ptr<PGconn, Disconnect> c(PQconnectdb(ConnectionText("postgres").c_str()));
    if (PQstatus(c.get()) != CONNECTION_OK)
        throw std::runtime_error(std::string("connect: ") + PQerrorMessage(c.get()));
    // A fresh password, turned into a SCRAM verifier on this side, so only the verifier goes into
    // the ALTER ROLE; the role name is quoted by PQescapeIdentifier.
    const std::string password = "kv-" + RandomHex(3);
    const std::unique_ptr<char, decltype(&PQfreemem)> verifier(
        PQencryptPasswordConn(c.get(), password.c_str(), role.c_str(), "scram-sha-256"),
        &PQfreemem);
    const std::unique_ptr<char, decltype(&PQfreemem)> name(
        PQescapeIdentifier(c.get(), role.c_str(), role.size()), &PQfreemem);
    if (!verifier || !name)
        throw std::runtime_error(std::string("password of ") + role + ": " +
                                 PQerrorMessage(c.get()));
    Exec("postgres",
         "alter role " + std::string(name.get()) + " password '" + verifier.get() + "'");
    std::ofstream(passFile_, std::ios::app) << "*:*:*:" << role << ":" << password << "\n";
    // Recorded only after the line is written, so a throw above leaves the role to be tried again.
    logins_.insert(role);
    return text;
}

std::string PostgresServer::CreateDatabase(const std::string& name) {
    Exec("postgres", "create database " + name);
    return ConnectionText(name);
}

std::vector<std::vector<std::string>> PostgresServer::Rows(const std::string& database,
                                                           const std::string& sql) const {
    // A new connection for each call, closed by Disconnect on return or throw.
    std::unique_ptr<PGconn, Disconnect> c(PQconnectdb(ConnectionText(database).c_str()));
    if (PQstatus(c.get()) != CONNECTION_OK)
        throw std::runtime_error("connect to " + database + ": " + PQerrorMessage(c.get()));
    std::unique_ptr<PGresult, Clear> r(PQexec(c.get(), sql.c_str()));
    const auto status = PQresultStatus(r.get());
    // COMMAND_OK is accepted too, so statements without rows, as Exec sends, return zero rows.
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        throw std::runtime_error(sql + ": " + PQresultErrorMessage(r.get()));
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        std::vector<std::string> row;
        for (int j = 0; j < PQnfields(r.get()); ++j)
            row.emplace_back(PQgetisnull(r.get(), i, j) ? "NULL" : PQgetvalue(r.get(), i, j));
        rows.push_back(std::move(row));
    }
    return rows;
}

void PostgresServer::Exec(const std::string& database, const std::string& sql) const {
    // The rows are discarded; errors still throw.
    Rows(database, sql);
}

} // namespace keyvane::test
