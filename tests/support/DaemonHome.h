#pragma once

#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The real keyvaned, keyvane-client and encoder-sim of this build, driven
// from a test over loopback only.
namespace keyvane::test {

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

// keyvane-client's arguments for a card for room 00<floor><room>, guest
// "Guest", staying from 2024-05-01 14:00 to 2030-05-03 12:00.
std::vector<std::string> ClientIssueArgs(const std::string& floor, const std::string& room,
                                         bool copy = false, const std::string& registerId = "R1");

// keyvaned in a temporary home: Option.ini, the day's log, Client.db and the
// simulated encoder's state file (a blank card on it), listening on a free
// loopback port once started. Stopped when the object goes.
class DaemonHome {
  public:
    struct Settings {
        bool UseNativeDoorlockDb = true;
        bool SaveDoorlockRecord = true;
        int LatencyMs = 0; // each encoder library call
        // More lines of [DoorlockOption], each ending in CR LF.
        std::string OptionLines = {};
        // More lines of [SysOption], each ending in CR LF.
        std::string SysOptionLines = {};
        // When set, keyvaned runs from a program directory of its own that
        // holds the Windows libraries of this directory beside the build's
        // Linux ones, and uses them under Wine in WinePrefix.
        std::string WindowsLibraryDir = {};
        // Empty: the prefix that the tests of one run share.
        std::string WinePrefix = {};
        // A command that runs keyvaned (prlimit, setpriv and their
        // options, ending in "--"); empty: keyvaned itself.
        std::vector<std::string> RunUnder = {};
    };

    DaemonHome() : DaemonHome(Settings{}) {}
    explicit DaemonHome(Settings settings);
    ~DaemonHome();
    DaemonHome(const DaemonHome&) = delete;
    DaemonHome& operator=(const DaemonHome&) = delete;

    // Starts keyvaned and waits until it accepts; throws when it does not.
    // A first start whose port, or FIAS ListenPort, another took first moves
    // both to free ones and starts again.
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
    bool Running();
    pid_t DaemonPid() const;
    std::string DaemonOut() const;
    std::string DaemonErr() const;

    std::uint16_t Port() const { return port_; }
    // The FIAS link's ListenPort in Option.ini; 0 when it has none. Start
    // may have moved it, as it moves Port(), when another took it first.
    std::uint16_t FiasListenPort() const;
    std::string Home() const { return home_.Path(); }
    std::string File(const std::string& name) const { return home_.File(name); }
    std::string Database() const { return home_.File("Client.db"); }
    // The simulated encoder's line for each card keyvaned wrote (when the
    // call began and ended, and the room); absent before the first.
    std::string EncoderJournal() const { return home_.File("encoder.journal"); }
    // Where keyvaned runs from, with a trailing separator.
    std::string DaemonDirectory() const;

    // A program of this build by name, or any program by its path, with
    // this home's encoder.
    RunResult Run(const std::string& program, const std::vector<std::string>& args);
    RunResult Sim(const std::vector<std::string>& args);
    SimState Encoder();
    // keyvane-client against this home's port. The server logs its closing
    // line just after a reply, so a client may end before it; with
    // `awaitLog`, a reply is followed by waiting for that line.
    RunResult Client(const std::vector<std::string>& args, bool awaitLog = true);

    // The newest day's log file ("" when there is none), and every day's text.
    std::string LogPath() const;
    std::string LogText() const;

  private:
    Settings settings_;
    TempDir home_;
    TempDir scratch_;
    std::unique_ptr<TempDir> programs_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Child> daemon_;
};

} // namespace keyvane::test
