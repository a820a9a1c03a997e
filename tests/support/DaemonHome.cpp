/*
 * Sets up a temporary home for keyvaned, with an Option.ini on a free port, then starts, watches
 * and stops the daemon and runs this build's client and encoder-sim tools against that home. The
 * constructor writes Option.ini and resets the simulated encoder, so Start or Launch come after
 * it. Start relaunches on fresh ports only when a first launch exits before it listens. The daemon
 * and every tool run through Run get ENCODER_SIM_STATE set to the same encoder.state, which is how
 * they and Encoder() see one simulated encoder. Client counts the log's closing lines before and
 * after a call to tell when the server has finished.
 */
#include "support/DaemonHome.h"

#include "encoder/simulator/SimulatorFile.h"
#include "support/BuildPrograms.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/LogFiles.h"
#include "support/WineBridge.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>

namespace keyvane::test {
namespace {

// The tools end on their own; this only keeps a stuck one from hanging the test.
constexpr std::chrono::seconds ToolLimit{120};
// Bounds each wait for the daemon's exit after a signal, in the destructor, WaitForExit and Kill.
constexpr std::chrono::seconds ExitLimit{60};

// The number after `key` (at a line's start) in `ini` set to `port`.
void ReplacePort(std::string& ini, const std::string& key, std::uint16_t port) {
    // The last occurrence at a line's start wins. When there is none, a key at the very start of
    // the file gives 0. With neither, the text is left as it is.
    std::size_t at = ini.rfind("\n" + key);
    at = at == std::string::npos ? (ini.starts_with(key) ? 0 : at) : at + 1;
    if (at == std::string::npos)
        return;
    // Example: in "x\r\nDoorlockPortNo=20000\r\n", `from` is the index of the first '2' and `end`
    // that of the '\r', so only "20000" is replaced. Digits that run to the end of the text are
    // replaced up to the end.
    const std::size_t from = at + key.size();
    const std::size_t end = ini.find_first_not_of("0123456789", from);
    ini.replace(from, (end == std::string::npos ? ini.size() : end) - from, std::to_string(port));
}

} // namespace

std::int64_t SimState::CardNo() const {
    // Needs at least seven characters. For example, a text starting "ABC0A1F" gives substr(3, 4) =
    // "0A1F", which is 2591. stoll throws when those four are not hex digits.
    if (CardText.size() < 7)
        throw std::runtime_error("no card text: '" + CardText + "'");
    return std::stoll(CardText.substr(3, 4), nullptr, 16);
}

std::vector<std::string> ClientIssueArgs(const std::string& floor, const std::string& room,
                                         bool copy, const std::string& registerId) {
    std::vector<std::string> args = {"issue",
                                     "--building",
                                     "00",
                                     "--floor",
                                     floor,
                                     "--room",
                                     room,
                                     "--guest",
                                     "Guest",
                                     "--register",
                                     registerId,
                                     "--checkin",
                                     "2024-05-01 14:00:00",
                                     "--checkout",
                                     "2030-05-03 12:00:00"};
    // "--copy" always comes last, after the fixed building "00", guest and stay dates.
    if (copy)
        args.push_back("--copy");
    return args;
}

DaemonHome::DaemonHome(Settings settings) : settings_(std::move(settings)) {
    std::string wine;
    // The Wine line only exists with Windows libraries. It lands in [DoorlockOption], after
    // SaveDoorlockRecord and before OptionLines.
    if (!settings_.WindowsLibraryDir.empty()) {
        programs_ = std::make_unique<TempDir>();
        MakeProgramDirectory(programs_->Path(), {"keyvaned", "libPRORFL32.so", "libd12c.so"},
                             settings_.WindowsLibraryDir);
        wine = "WinePrefix=" +
               (settings_.WinePrefix.empty() ? SharedWinePrefix() : settings_.WinePrefix) + "\r\n";
    }
    // Chosen before Option.ini is written, because the file carries it as DoorlockPortNo.
    port_ = FreePort();
    WriteFile(home_.File("Option.ini"),
              "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port_) + "\r\n" +
                  settings_.SysOptionLines +
                  "[DoorlockOption]\r\nHotelID=1\r\nBianhao=1\r\nUseNativeDoorlockDb=" +
                  (settings_.UseNativeDoorlockDb ? "1" : "0") +
                  "\r\nSaveDoorlockRecord=" + (settings_.SaveDoorlockRecord ? "1" : "0") + "\r\n" +
                  wine + settings_.OptionLines);
    // Both commands go through Run, so they act on this home's encoder.state. A nonzero status
    // from either aborts construction.
    if (Sim({"reset"}).Status != 0 || Sim({"blank"}).Status != 0)
        throw std::runtime_error("encoder-sim does not answer");
}

DaemonHome::~DaemonHome() {
    // Only a daemon that is still running is signalled. A wait that throws is swallowed, because a
    // destructor must not throw.
    if (daemon_ && daemon_->Running()) {
        daemon_->Signal(SIGTERM);
        try {
            daemon_->Wait(ExitLimit);
        } catch (const std::exception&) {
            // Killed by the wait; the directories go all the same.
        }
    }
}

std::string DaemonHome::DaemonDirectory() const {
    if (programs_)
        return programs_->Path();
    // Keeps everything up to and including the last '/', so "/b/keyvaned" gives "/b/".
    const std::string keyvaned = BuildProgram("keyvaned");
    return keyvaned.substr(0, keyvaned.rfind('/') + 1);
}

void DaemonHome::Launch() {
    // Only the daemon gets the latency and the journal. Run passes the state file alone.
    const std::map<std::string, std::string> env = {
        {"ENCODER_SIM_STATE", home_.File("encoder.state")},
        {"ENCODER_SIM_LATENCY_MS", std::to_string(settings_.LatencyMs)},
        {"ENCODER_SIM_JOURNAL", home_.File("encoder.journal")}};
    // With RunUnder set, command.front() is the wrapper and keyvaned with its options becomes the
    // wrapper's arguments.
    std::vector<std::string> command = settings_.RunUnder;
    command.insert(command.end(), {DaemonDirectory() + "keyvaned", "--home", Home()});
    daemon_ = std::make_unique<Child>(command.front(),
                                      std::vector<std::string>(command.begin() + 1, command.end()),
                                      env, scratch_.Path());
}

void DaemonHome::Start() {
    // A port found free may be taken by another test before the daemon binds
    // it; a first start then moves to another port.
    const bool firstStart = !daemon_;
    for (int attempt = 0; attempt < 3; ++attempt) {
        Launch();
        // With a ListenPort, the link's line says that it has its port too.
        const auto listening = [&] {
            // Read from Option.ini on every poll, so after a rewrite the moved ListenPort is the
            // one awaited.
            const std::uint16_t fias = FiasListenPort();
            return Accepts(port_) &&
                   (fias == 0 || LogText().find("FIAS link: waiting for the PMS on port " +
                                                std::to_string(fias)) != std::string::npos);
        };
        // Ends early when the daemon exits, so a failed bind does not wait out the whole limit.
        const bool settled = Eventually([&] { return !daemon_->Running() || listening(); });
        if (settled && daemon_->Running())
            return;
        // A daemon still running but not listening in time, or a restart that died, is not
        // retried: both end in the throw below.
        if (daemon_->Running() || !firstStart)
            break;
        // Either port may have been the one taken: both move.
        std::string ini = ReadFile(home_.File("Option.ini"));
        // Each retry re-reads the file and replaces only the port numbers, leaving the other lines
        // as the constructor wrote them.
        port_ = FreePort();
        ReplacePort(ini, "DoorlockPortNo=", port_);
        if (FiasListenPort() != 0)
            ReplacePort(ini, "ListenPort=", FreePort());
        WriteFile(home_.File("Option.ini"), ini);
    }
    // Reached after three dead launches or a break. The daemon's stderr goes into the message.
    throw std::runtime_error("keyvaned does not listen on " + std::to_string(port_) + ": " +
                             daemon_->Err());
}

int DaemonHome::Stop() {
    Terminate();
    return WaitForExit();
}

void DaemonHome::Terminate() {
    Signal(SIGTERM);
}

void DaemonHome::Signal(int signal) {
    daemon_->Signal(signal);
}

int DaemonHome::WaitForExit() {
    return daemon_->Wait(ExitLimit);
}

// Waits so that the killed process is reaped before returning.
void DaemonHome::Kill() {
    daemon_->Signal(SIGKILL);
    daemon_->Wait(ExitLimit);
}

std::uint16_t DaemonHome::FiasListenPort() const {
    const std::string ini = ReadFile(home_.File("Option.ini"));
    // 12 is the length of "\nListenPort=". stoi reads the digits up to the '\r', so
    // "\nListenPort=5010\r\n" gives 5010.
    const std::size_t at = ini.rfind("\nListenPort=");
    if (at == std::string::npos)
        return 0;
    return static_cast<std::uint16_t>(std::stoi(ini.substr(at + 12)));
}

bool DaemonHome::Running() {
    // False before any Launch, so it is safe to call at any time. The accessors below dereference
    // daemon_ and need a Launch first.
    return daemon_ && daemon_->Running();
}

pid_t DaemonHome::DaemonPid() const {
    return daemon_->Pid();
}

std::string DaemonHome::DaemonOut() const {
    return daemon_->Out();
}

std::string DaemonHome::DaemonErr() const {
    return daemon_->Err();
}

RunResult DaemonHome::Run(const std::string& program, const std::vector<std::string>& args) {
    // A name without '/' is looked up as a program of this build. A path is run as it is, from the
    // scratch directory, bounded by ToolLimit.
    const std::string path =
        program.find('/') == std::string::npos ? BuildProgram(program) : program;
    Child child(path, args, {{"ENCODER_SIM_STATE", home_.File("encoder.state")}}, scratch_.Path());
    return child.Finish(ToolLimit);
}

RunResult DaemonHome::Sim(const std::vector<std::string>& args) {
    return Run("encoder-sim", args);
}

SimState DaemonHome::Encoder() {
    // Read under the simulator's own lock, so that no call is half-way.
    const std::string path = home_.File("encoder.state");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    // A read lock on the one byte at sim::GateOffset, the byte EncoderHold write-locks. It is
    // released by the close below, after the read.
    struct flock gate {};
    gate.l_type = F_RDLCK;
    gate.l_whence = SEEK_SET;
    gate.l_start = sim::GateOffset;
    gate.l_len = 1;
    while (::fcntl(fd, F_OFD_SETLKW, &gate) != 0 && errno == EINTR) {
    }
    const std::string text = ReadFile(path);
    ::close(fd);

    SimState s;
    std::istringstream in(text);
    std::string line;
    // Lines without '=' are skipped. "card" keeps "none" or "blank" as they are; any other value
    // is marked "card text" and stored in CardText. An empty "busy" value means idle.
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "attached")
            s.Attached = value == "1";
        else if (key == "card") {
            s.Card = value == "none" || value == "blank" ? value : "card text";
            s.CardText = s.Card == "card text" ? value : "";
        } else if (key == "overlaps")
            s.Overlaps = std::stoll(value);
        else if (key == "calls")
            s.Calls = std::stoll(value);
        else if (key == "busy")
            s.Idle = value.empty();
    }
    // Calls stays -1 when no "calls" line was seen, which marks text that is not a simulator
    // state.
    if (s.Calls < 0)
        throw std::runtime_error("not a simulator state: " + text);
    return s;
}

RunResult DaemonHome::Client(const std::vector<std::string>& args, bool awaitLog) {
    constexpr const char* closingLine = " 完成一次操作\r\n";
    // Counted before the call, so a closing line from an earlier operation cannot satisfy the
    // wait.
    const std::size_t closed = awaitLog ? CountOf(LogText(), closingLine) : 0;
    std::vector<std::string> all = {"--port", std::to_string(port_), "--timeout", "60"};
    all.insert(all.end(), args.begin(), args.end());
    RunResult r = Run("keyvane-client", all);
    // Only statuses 0 and 1 count as a reply. Others are returned without waiting for the log.
    const bool replied = r.Status == 0 || r.Status == 1;
    if (awaitLog && replied &&
        !Eventually([&] { return CountOf(LogText(), closingLine) > closed; }))
        throw std::runtime_error("no closing line in the log after the reply");
    return r;
}

std::string DaemonHome::LogPath() const {
    return DayLogPath(home_.Path());
}

std::string DaemonHome::LogText() const {
    // All day logs, concatenated, so a count can still rise when a new day's file appears.
    return DayLogText(home_.Path());
}

} // namespace keyvane::test
