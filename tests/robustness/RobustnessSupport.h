#pragma once

#include "support/ChildProcess.h"
#include "support/EncoderHold.h"
#include "support/FreePort.h"
#include "support/Sql.h"
#include "support/TempDir.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The real keyvaned, keyvane-client and encoder-sim of this build, driven
// from a test over loopback only.
namespace keyvane::test {

// What came back on one connection.
struct WireResult {
    std::string Received; // every byte the server sent
    bool Closed = false;  // the server closed (orderly or by reset) in time
};

// Connects to 127.0.0.1:`port`, sends `request` as it is (stopping quietly
// if the server closes first) and reads until the server closes or `limit`.
WireResult Exchange(std::uint16_t port, const std::string& request,
                    std::chrono::milliseconds limit = std::chrono::seconds(30));

// A connection held open by the test.
class Connection {
  public:
    explicit Connection(std::uint16_t port);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void Send(const std::string& bytes);
    void ShutdownWrite();
    // Closes with a reset instead of an orderly end.
    void Abort();
    // True when the server has neither sent anything nor closed.
    bool QuietAndOpen();
    WireResult ReadToClose(std::chrono::milliseconds limit = std::chrono::seconds(30));

  private:
    int fd_ = -1;
};

// The reply text of the wire format (without its zero byte).
std::string ReplyText(const std::string& code, const std::string& message, std::int64_t cardNo);
std::string ReadOkReply(std::int64_t cardNo);
std::string IssueOkReply(std::int64_t cardNo);
std::string IssueFailedReply();
std::string EraseOkReply();

// An IssueCard request whose children at positions 0 to 10 hold `values`
// (as many as given), with `prolog` (an XML declaration, a DOCTYPE) before it.
std::string IssueXml(const std::vector<std::string>& values, const std::string& prolog = "");
// Positions 0 to 10 of a valid first card for room 0208 in building 00, floor 02.
std::vector<std::string> IssueValues();

// The simulated encoder, from the state file that it and encoder-sim share.
struct SimState {
    bool Attached = false;
    std::string Card;     // "none", "blank" or "card text"
    std::string CardText; // the 56 characters of a card text ("" for none or blank)
    std::int64_t Overlaps = -1, Calls = -1;
    bool Idle = false;

    // Positions 4-7 of the card text, read as hexadecimal.
    std::int64_t CardNo() const;
};

// Rows of a query on an SQLite file opened read-only, each column as text.
std::int64_t SqlCount(const std::string& path, const std::string& table);

// Resident and peak memory of a process, in KiB.
std::int64_t ProcessMemoryKiB(pid_t pid, const char* field);

// An installation of the server in a temporary directory: Option.ini, the
// day's log, Client.db and the simulated encoder's state file, with
// keyvaned listening on a free loopback port.
class Installation {
  public:
    struct Settings {
        bool UseNativeDoorlockDb = true;
        bool SaveDoorlockRecord = true;
        int LatencyMs = 0; // each encoder library call
        // A command that runs keyvaned (prlimit, setpriv and their
        // options, ending in "--"); empty: keyvaned itself.
        std::vector<std::string> RunUnder = {};
    };

    explicit Installation(Settings settings);
    ~Installation();

    // Starts keyvaned and waits until it accepts; throws when it does not.
    void Start();
    // Starts keyvaned and returns at once.
    void Launch();
    // SIGTERM; returns the exit status. The start and stop lines are checked
    // by the caller through DaemonOut().
    int Stop();
    // SIGTERM without waiting; WaitForExit() then gives the exit status.
    void Terminate();
    void Signal(int signal);
    int WaitForExit();
    // SIGKILL and reap.
    void Kill();
    pid_t DaemonPid() const;
    std::string DaemonOut() const;
    std::string DaemonErr() const;

    std::uint16_t Port() const { return port_; }
    std::string Home() const { return home_.Path(); }
    std::string File(const std::string& name) const { return home_.File(name); }
    std::string Database() const { return home_.File("Client.db"); }

    RunResult Sim(const std::vector<std::string>& args);
    SimState Encoder();
    // keyvane-client against this installation's port. The server logs its
    // closing line just after a reply, so a client may end before it; with
    // `awaitLog`, a reply is followed by waiting for that line.
    RunResult Client(const std::vector<std::string>& args, bool awaitLog = true);

    // The one day's log file of the home directory ("" when there is none).
    std::string LogPath() const;
    std::string LogText() const;

  private:
    RunResult RunTool(const std::string& program, const std::vector<std::string>& args);

    Settings settings_;
    TempDir home_;
    TempDir scratch_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Child> daemon_;
};

// How often `needle` occurs in `text`.
std::size_t CountOf(const std::string& text, const std::string& needle);

} // namespace keyvane::test
