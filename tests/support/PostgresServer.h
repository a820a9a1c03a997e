#pragma once

#include "support/TempDir.h"

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace keyvane::test {

// A PostgreSQL server of the machine's Debian packages (initdb, pg_ctl) for
// one test program or benchmark: its own cluster in a temporary directory,
// listening on a Unix socket there and nowhere else, run as the user
// "postgres" when we are root (PostgreSQL refuses to run as root). The
// superuser "keyvane" logs in with a password that only a password file
// holds. Stopped and removed when the object goes, and by a watchdog
// process should this process die first.
class PostgresServer {
  public:
    struct Options {
        // Every commit synced, as in production; off for speed in tests.
        bool Durable = false;
        // Also listening on TCP at this address, for scram-sha-256 logins
        // over TLS from anywhere (a test's own network namespaces), with a
        // certificate for that address of a CA of its own (CaFile); empty:
        // the socket alone.
        std::string ListenAddress = {};
        // A command that starts the server (nsenter and its options, ending
        // in "--"); empty: pg_ctl itself.
        std::vector<std::string> RunUnder = {};
    };

    explicit PostgresServer(Options options);
    PostgresServer() : PostgresServer(Options{}) {}
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    void Start();
    // Fast shutdown: connections are cut.
    void Stop();
    // Every server process stopped in its tracks (SIGSTOP), and let go on.
    void Pause();
    void Resume();
    bool Running() const { return running_; }
    bool Paused() const { return paused_; }

    // A new empty database and its connection text.
    std::string CreateDatabase(const std::string& name);
    // key=value: the socket directory, the user, the database and the
    // password file, no password.
    std::string ConnectionText(const std::string& database) const;
    // The same as `role`, a login role that exists already: at the first
    // call for the role, a new password, sent as psql's \password sends it
    // (its SCRAM verifier only), is kept in the password file.
    std::string ConnectionTextAs(const std::string& database, const std::string& role);
    // Every row, each value as text ("NULL" for a null). Throws on an error.
    std::vector<std::vector<std::string>> Rows(const std::string& database,
                                               const std::string& sql) const;
    void Exec(const std::string& database, const std::string& sql) const;

    const std::string& Password() const { return password_; }
    const std::string& PassFile() const { return passFile_; }
    // The CA that the TCP listener's certificate chains to (ListenAddress).
    const std::string& CaFile() const { return caFile_; }

  private:
    std::vector<std::string> As(const std::string& program) const;
    void Run(const std::vector<std::string>& command) const;
    std::vector<pid_t> ServerProcesses() const;

    TempDir dir_;
    std::vector<std::string> runUnder_;
    std::string bin_, data_, run_, passFile_, password_, caFile_;
    std::set<std::string> logins_; // roles given a password in the password file
    bool root_ = false;
    bool running_ = false;
    bool paused_ = false;
    int watchdogPipe_ = -1;
    pid_t watchdog_ = -1;
};

} // namespace keyvane::test
