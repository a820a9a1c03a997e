/*
 * Runs the built keyvaned, keyvane-client and encoder-sim as child processes and talks to keyvaned
 * over loopback TCP, then inspects what they leave behind. Installation owns a temporary home
 * holding Option.ini, the simulator's state file and the daemon's logs. Its constructor writes the
 * ini and resets the simulator, Start launches keyvaned and polls until the port accepts, and the
 * destructor sends SIGTERM to a daemon still running. Exchange and Connection send raw bytes to
 * the daemon's port and read through one poll loop that stops at close or a deadline. The reply
 * builders, IssueXml and the state and log readers give tests both the expected texts and the
 * observed outcome.
 */
#include "RobustnessSupport.h"
#include "encoder/simulator/SimulatorFile.h"
#include "support/FreePort.h"

#include <sqlite3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace keyvane::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int ConnectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // A server that stops reading must not hang the test in a send.
    timeval sendLimit{};
    // After thirty seconds a blocked send returns with an error, and SendAll treats that error as
    // the server having closed.
    sendLimit.tv_sec = 30;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // errno is saved first because close may overwrite it before the message is built.
        const int err = errno;
        ::close(fd);
        throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + ": " +
                                 std::strerror(err));
    }
    return fd;
}

void SendAll(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        // MSG_NOSIGNAL turns a send on a reset connection into an EPIPE error instead of a SIGPIPE
        // that would end the test process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the server refused and closed; what it answered is read next
        sent += static_cast<std::size_t>(n);
    }
}

// Collects bytes until the peer closes, recv fails, or `limit` runs out. The remaining time is
// recomputed on each pass, so the total wait stays within `limit` however many chunks arrive.
// Closed stays false on a timeout or a poll error, which lets a caller tell a server that hung
// from one that ended the connection.
WireResult ReadUntilClosed(int fd, std::chrono::milliseconds limit) {
    WireResult result;
    const auto deadline = Clock::now() + limit;
    char chunk[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Example: with a 30000 ms limit and 29990 ms already spent, poll waits 10 ms. At zero or
        // below, whatever was received so far is returned.
        if (left.count() <= 0)
            return result;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return result;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A reset or broken pipe counts as the server ending the connection. Any other recv
            // error leaves Closed false.
            result.Closed = n == 0 || errno == ECONNRESET || errno == EPIPE;
            return result;
        }
        result.Received.append(chunk, static_cast<std::size_t>(n));
    }
}

// Maps the three built program names to paths from the build's macros. Any other name is returned
// unchanged.
std::string Program(const std::string& name) {
    if (name == "keyvaned")
        return KEYVANED_PATH;
    if (name == "keyvane-client")
        return KEYVANE_CLIENT_PATH;
    if (name == "encoder-sim")
        return ENCODER_SIM_PATH;
    return name;
}

} // namespace

// One request per connection. The whole request is sent before reading starts, so if the server
// answers early and closes, the send is cut short and the answer is still read.
WireResult Exchange(std::uint16_t port, const std::string& request,
                    std::chrono::milliseconds limit) {
    const int fd = ConnectLoopback(port);
    SendAll(fd, request);
    WireResult result = ReadUntilClosed(fd, limit);
    ::close(fd);
    return result;
}

Connection::Connection(std::uint16_t port) : fd_(ConnectLoopback(port)) {}

// Abort sets fd_ to -1, so the descriptor is closed at most once.
Connection::~Connection() {
    if (fd_ >= 0)
        ::close(fd_);
}

void Connection::Send(const std::string& bytes) {
    SendAll(fd_, bytes);
}

// A half-close: the server sees end of input while the test can still read the answer.
void Connection::ShutdownWrite() {
    ::shutdown(fd_, SHUT_WR);
}

// Linger switched on with a zero timeout makes close discard unsent data and send a reset rather
// than a FIN.
void Connection::Abort() {
    const linger now{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(fd_);
    fd_ = -1;
}

// Uses a zero-timeout poll. A result of 0 means no data and no hang-up are pending. Any readable
// state, including end of stream, gives false.
bool Connection::QuietAndOpen() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

WireResult Connection::ReadToClose(std::chrono::milliseconds limit) {
    return ReadUntilClosed(fd_, limit);
}

// RequestID is always empty, and cardNo is written in decimal; for example, 42 gives
// <CardNo>42</CardNo>.
std::string ReplyText(const std::string& code, const std::string& message, std::int64_t cardNo) {
    return "<DoorResponse><RequestID></RequestID><ResultCode>" + code +
           "</ResultCode><ResultMessage>" + message + "</ResultMessage><CardNo>" +
           std::to_string(cardNo) + "</CardNo></DoorResponse>";
}

std::string ReadOkReply(std::int64_t cardNo) {
    return ReplyText("200", "读卡成功", cardNo);
}

std::string IssueOkReply(std::int64_t cardNo) {
    return ReplyText("200", "发卡成功", cardNo);
}

std::string IssueFailedReply() {
    return ReplyText("500", "发卡失败", 0);
}

std::string EraseOkReply() {
    // The trailing space inside the message is part of the expected text, and replies are compared
    // byte for byte.
    return ReplyText("200", "注销卡成功 ", 0);
}

// Pairs each value with the tag name at its position. Values past the eleventh are wrapped as
// <Extra>, so a test can send surplus children. Passing fewer values leaves out the later tags.
std::string IssueXml(const std::vector<std::string>& values, const std::string& prolog) {
    static const char* const names[] = {"RequestID", "RegisterId", "Building", "Floor",
                                        "Room",      "Guest",      "InDate",   "InTime",
                                        "OutDate",   "OutTime",    "Copy"};
    std::string xml = prolog + "<DoorRequest type=\"IssueCard\">";
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string name = i < std::size(names) ? names[i] : "Extra";
        xml += "<" + name + ">" + values[i] + "</" + name + ">";
    }
    return xml + "</DoorRequest>";
}

// Position 0, the RequestID, is empty, and callers overwrite whichever positions they need.
std::vector<std::string> IssueValues() {
    return {"",           "R0001",    "00",         "02",       "0208", "Guest",
            "2024-05-01", "14:00:00", "2030-05-03", "12:00:00", "False"};
}

// substr(3, 4) needs at least 7 characters, hence the check. For example, a card text starting
// "ABC0010" gives hex "0010", which is 16.
std::int64_t SimState::CardNo() const {
    if (CardText.size() < 7)
        throw std::runtime_error("no card text: '" + CardText + "'");
    return std::stoll(CardText.substr(3, 4), nullptr, 16);
}

std::int64_t SqlCount(const std::string& path, const std::string& table) {
    // The table name is pasted into the query text. The first column of the single result row is
    // parsed as an integer.
    return std::stoll(SqlRows(path, "select count(*) from " + table).at(0).at(0));
}

// Scans /proc/<pid>/status for the line starting with `field` and a colon. For example, "VmRSS"
// matches "VmRSS:    1234 kB" and returns 1234, because stoll skips the spaces and stops at the
// unit. It throws when no line matches, which includes a process whose status file cannot be
// opened.
std::int64_t ProcessMemoryKiB(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.starts_with(key))
            return std::stoll(line.substr(key.size()));
    throw std::runtime_error(std::string("no ") + field + " for process " + std::to_string(pid));
}

// Picks a free port and writes Option.ini with CR LF line ends, turning each settings flag into 1
// or 0. encoder-sim then resets and blanks the home's state file, so each installation starts with
// a fresh encoder. A nonzero status from either call throws.
Installation::Installation(Settings settings) : settings_(settings) {
    port_ = FreePort();
    WriteFile(home_.File("Option.ini"),
              "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port_) +
                  "\r\n[DoorlockOption]\r\nHotelID=1\r\nBianhao=1\r\nUseNativeDoorlockDb=" +
                  (settings.UseNativeDoorlockDb ? "1" : "0") +
                  "\r\nSaveDoorlockRecord=" + (settings.SaveDoorlockRecord ? "1" : "0") + "\r\n");
    if (Sim({"reset"}).Status != 0 || Sim({"blank"}).Status != 0)
        throw std::runtime_error("encoder-sim does not answer");
}

// Only a running daemon is stopped: SIGTERM, then up to 20 seconds of waiting. Exceptions are
// swallowed because a destructor must not throw.
Installation::~Installation() {
    if (daemon_ && daemon_->Running()) {
        daemon_->Signal(SIGTERM);
        try {
            daemon_->Wait(std::chrono::seconds(20));
        } catch (const std::exception&) {
            // Killed by the wait; the directories go all the same.
        }
    }
}

// The daemon gets the state file path and the per-call latency through its environment. RunTool
// passes the same state file to encoder-sim and the client, so all three share one simulated
// encoder. RunUnder's words come first, so keyvaned runs as the tail of that wrapper command. The
// working directory is the scratch directory, not the home. Any earlier daemon_ is replaced.
void Installation::Launch() {
    const std::map<std::string, std::string> env = {
        {"ENCODER_SIM_STATE", home_.File("encoder.state")},
        {"ENCODER_SIM_LATENCY_MS", std::to_string(settings_.LatencyMs)}};
    std::vector<std::string> command = settings_.RunUnder;
    command.insert(command.end(), {Program("keyvaned"), "--home", Home()});
    daemon_ = std::make_unique<Child>(command.front(),
                                      std::vector<std::string>(command.begin() + 1, command.end()),
                                      env, scratch_.Path());
}

void Installation::Start() {
    // A port found free may be taken by another test before the daemon binds
    // it; a first start then moves to another port.
    const bool firstStart = !daemon_;
    // Makes up to three launches. Each waits up to 30 seconds for the port to accept and gives up
    // early once the daemon is no longer running.
    for (int attempt = 0; attempt < 3; ++attempt) {
        Launch();
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (daemon_->Running() && Clock::now() < deadline) {
            if (Accepts(port_))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A retry on a new port happens only when a first start died. A daemon still running
        // without accepting, or a restart after an earlier daemon, goes straight to the throw.
        if (daemon_->Running() || !firstStart)
            break;
        // Only the port line of Option.ini changes; for example, DoorlockPortNo=40000 becomes
        // DoorlockPortNo=40123 for the next launch.
        const std::string ini = ReadFile(home_.File("Option.ini"));
        const std::string oldPort = "DoorlockPortNo=" + std::to_string(port_);
        port_ = FreePort();
        std::string moved = ini;
        moved.replace(moved.find(oldPort), oldPort.size(),
                      "DoorlockPortNo=" + std::to_string(port_));
        WriteFile(home_.File("Option.ini"), moved);
    }
    // The error message includes the last daemon's standard error.
    throw std::runtime_error("keyvaned does not listen on " + std::to_string(port_) + ": " +
                             daemon_->Err());
}

int Installation::Stop() {
    Terminate();
    return WaitForExit();
}

void Installation::Terminate() {
    Signal(SIGTERM);
}

void Installation::Signal(int signal) {
    daemon_->Signal(signal);
}

// Waits at most 30 seconds and returns the daemon's exit status.
int Installation::WaitForExit() {
    return daemon_->Wait(std::chrono::seconds(30));
}

// SIGKILL cannot be caught, so the daemon ends without its shutdown steps, and the wait reaps it.
void Installation::Kill() {
    daemon_->Signal(SIGKILL);
    daemon_->Wait(std::chrono::seconds(30));
}

// This and the accessors below dereference daemon_, which is null until Launch or Start has run.
pid_t Installation::DaemonPid() const {
    return daemon_->Pid();
}

std::string Installation::DaemonOut() const {
    return daemon_->Out();
}

std::string Installation::DaemonErr() const {
    return daemon_->Err();
}

// Each tool runs to completion within 120 seconds, in the scratch directory and against the
// installation's state file.
RunResult Installation::RunTool(const std::string& program, const std::vector<std::string>& args) {
    Child child(Program(program), args, {{"ENCODER_SIM_STATE", home_.File("encoder.state")}},
                scratch_.Path());
    return child.Finish(std::chrono::seconds(120));
}

RunResult Installation::Sim(const std::vector<std::string>& args) {
    return RunTool("encoder-sim", args);
}

SimState Installation::Encoder() {
    // Read under the simulator's own lock, so that no call is half-way.
    const std::string path = home_.File("encoder.state");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    // Takes a read lock on the single byte at sim::GateOffset. F_OFD_SETLKW blocks until no
    // conflicting lock is held, and EINTR restarts the wait. Closing fd after the read releases
    // the lock.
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
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "attached")
            s.Attached = value == "1";
        else if (key == "card") {
            // Any value other than none or blank is recorded as "card text", and the raw value is
            // kept in CardText.
            s.Card = value == "none" || value == "blank" ? value : "card text";
            s.CardText = s.Card == "card text" ? value : "";
        } else if (key == "overlaps")
            s.Overlaps = std::stoll(value);
        else if (key == "calls")
            s.Calls = std::stoll(value);
        else if (key == "busy")
            s.Idle = value.empty();
    }
    // Calls starts at -1, so a file with no calls line, such as an empty file, is rejected.
    if (s.Calls < 0)
        throw std::runtime_error("not a simulator state: " + text);
    return s;
}

// Counts the closing lines before running the client. After a reply (status 0 or 1), it polls the
// log every 2 ms until one more closing line appears; for example, 7 before means waiting for an
// eighth. Thirty seconds without it throws. Any other status returns at once.
RunResult Installation::Client(const std::vector<std::string>& args, bool awaitLog) {
    constexpr const char* closingLine = " 完成一次操作\r\n";
    const std::size_t closed = awaitLog ? CountOf(LogText(), closingLine) : 0;
    // The port and a 60-second timeout come before the caller's own arguments.
    std::vector<std::string> all = {"--port", std::to_string(port_), "--timeout", "60"};
    all.insert(all.end(), args.begin(), args.end());
    RunResult r = RunTool("keyvane-client", all);
    const bool replied = r.Status == 0 || r.Status == 1;
    if (awaitLog && replied) {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (CountOf(LogText(), closingLine) <= closed) {
            if (Clock::now() > deadline)
                throw std::runtime_error("no closing line in the log after the reply");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return r;
}

// Returns the lexically greatest path among the regular files whose extension is exactly ".LOG",
// or an empty string when there are none.
std::string Installation::LogPath() const {
    std::string found;
    for (const auto& e : fs::directory_iterator(home_.Path()))
        if (e.is_regular_file() && e.path().extension() == ".LOG" && e.path().string() > found)
            found = e.path().string();
    return found;
}

std::string Installation::LogText() const {
    const std::string path = LogPath();
    return path.empty() ? std::string() : ReadFile(path);
}

// Counts matches that do not overlap, because each search resumes past the previous match; for
// example, "aa" in "aaaa" counts 2.
std::size_t CountOf(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

} // namespace keyvane::test
