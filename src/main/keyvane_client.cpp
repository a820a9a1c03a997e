/*
 * Builds one door-lock request from the command line, sends it to a keyvane server over TCP and
 * prints the reply. Run reads the global options up to the first other word, which names the
 * command; every word after it belongs to that command. Issue builds an XML IssueCard request
 * through Element and XmlEscape, read and erase send a fixed empty element, and send takes a
 * file's bytes as they are. The request goes out ending in a zero byte, the reply is read up to
 * its first zero byte, and its ResultCode picks the exit status. Usage mistakes are thrown as
 * UsageError, and main turns them into the help text and status 64.
 */
#include "common/DateTime.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// keyvane-client: speaks the door-lock wire format to a keyvane server, as
// the hotel's PMS would, so that an installation can be checked by hand.

namespace {

constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitNoReply = 2;
// Matches the usage-error status promised in Help; 0, 1 and 2 likewise match its result-code
// rules.
constexpr int ExitUsage = 64;

constexpr const char* Help = R"(Usage: keyvane-client [OPTIONS] COMMAND [ARGS]

Sends one door-lock request to a keyvane server and prints its reply.

Commands:
  issue OPTIONS      write a guest card; its options follow
  read               read the card lying on the encoder
  erase              erase the card lying on the encoder
  send FILE          send the bytes of FILE as the request (a zero byte is
                     added when the file holds none)

Options of issue:
  --room NO          room number (required)
  --building CODE    building code (default empty)
  --floor CODE       floor code (default empty)
  --guest NAME       guest name (default empty)
  --checkin TIME     check-in, "yyyy-MM-dd hh:mm[:ss]" (required)
  --checkout TIME    check-out, "yyyy-MM-dd hh:mm[:ss]" (required)
  --copy             a further card for a stay already issued
  --register ID      the PMS registration identifier (default empty)

Options:
  --host HOST      server: a name, or an IPv4 or IPv6 address (default
                   127.0.0.1); keyvaned and keyvane listen on IPv4
  --port PORT      port (default 8886)
  --timeout SECS   give up waiting for the reply after SECS seconds
                   (default 120; 0 waits for ever)
  --help           this text

Exit status: 0 for result code 200, 1 for 500, 2 when no reply came
(connection refused or closed without a reply), 64 for a usage error.
)";

struct UsageError {
    std::string Message;
};

// Replaces the five XML special characters with entities, so "A&B" becomes "A&amp;B"; the reserve
// covers only the unescaped length, and the string grows past it when an escape is added.
std::string XmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Only the value is escaped; the element name is put in as given.
std::string Element(const char* name, std::string_view value) {
    return std::string("<") + name + ">" + XmlEscape(value) + "</" + name + ">";
}

// "yyyy-MM-dd hh:mm[:ss]" split into the date and time children.
std::pair<std::string, std::string> SplitDateTime(const char* option, const std::string& text) {
    // The text splits at its first blank only, so "D T" gives date "D" and time "T", and the whole
    // text must also be accepted by TryStrToDateTime.
    const std::size_t blank = text.find(' ');
    if (blank == std::string::npos || !keyvane::TryStrToDateTime(text))
        throw UsageError{std::string(option) + " wants \"yyyy-MM-dd hh:mm:ss\", not '" + text +
                         "'"};
    return {text.substr(0, blank), text.substr(blank + 1)};
}

std::string IssueRequest(const std::vector<std::string>& args) {
    std::string building, floor, room, guest, checkIn, checkOut, registerId;
    bool copy = false, haveRoom = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Moves the shared index onto the value, so the loop's own ++i then lands on the next
        // option; an option that is the last word throws instead.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size())
                throw UsageError{a + " needs a value"};
            return args[++i];
        };
        if (a == "--building")
            building = value();
        else if (a == "--floor")
            floor = value();
        else if (a == "--room")
            room = value(), haveRoom = true;
        else if (a == "--guest")
            guest = value();
        else if (a == "--checkin")
            checkIn = value();
        else if (a == "--checkout")
            checkOut = value();
        else if (a == "--register")
            registerId = value();
        else if (a == "--copy")
            copy = true;
        else
            throw UsageError{"issue: unknown option '" + a + "'"};
    }
    if (!haveRoom || checkIn.empty() || checkOut.empty())
        throw UsageError{"issue needs --room, --checkin and --checkout"};
    const auto [inDate, inTime] = SplitDateTime("--checkin", checkIn);
    const auto [outDate, outTime] = SplitDateTime("--checkout", checkOut);
    // The child elements always come in this order, RequestID is always empty, and Copy is the
    // text True or False.
    return "<DoorRequest type=\"IssueCard\">" + Element("RequestID", "") +
           Element("RegisterId", registerId) + Element("Building", building) +
           Element("Floor", floor) + Element("Room", room) + Element("Guest", guest) +
           Element("InDate", inDate) + Element("InTime", inTime) + Element("OutDate", outDate) +
           Element("OutTime", outTime) + Element("Copy", copy ? "True" : "False") +
           "</DoorRequest>";
}

int ParseNumber(const std::string& text, const char* option, int min, int max) {
    int value = 0;
    // from_chars takes no leading blank or plus sign; "80x" fails because end stops before the x,
    // and a number beyond int gives an error code rather than a wrapped value.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
        throw UsageError{std::string(option) + ": bad value '" + text + "'"};
    return value;
}

// A connected socket, closed when it goes.
class Socket {
  public:
    // Takes ownership of the descriptor; -1 from a failed Connect is allowed and left unclosed.
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Tries each address getaddrinfo gives, in its order, and keeps the first that connects; on
// failure it returns -1, and error holds the message of the last failed connect.
int Connect(const std::string& host, int port, std::string& error) {
    addrinfo hints{};
    // AF_UNSPEC lets a name or address of either family resolve.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        error = host + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = found; a; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0)
            break;
        error = host + ":" + service + ": " + std::strerror(errno);
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(found);
    return fd;
}

// Finds the first `open` and then the first `close` after it, so "<a></a>" yields an empty string;
// nothing is returned when either marker is absent.
std::optional<std::string> Between(const std::string& text, const char* open, const char* close) {
    const std::size_t from = text.find(open);
    if (from == std::string::npos)
        return std::nullopt;
    const std::size_t start = from + std::strlen(open);
    const std::size_t end = text.find(close, start);
    if (end == std::string::npos)
        return std::nullopt;
    return text.substr(start, end - start);
}

int Run(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 8886;
    int timeoutSeconds = 120;
    std::vector<std::string> rest;
    // Declared outside the loop so that, after it, i points at the command word.
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help") {
            std::cout << Help;
            return ExitOk;
        }
        if (a == "--host" || a == "--port" || a == "--timeout") {
            if (i + 1 >= argc)
                throw UsageError{a + " needs a value"};
            const std::string v = argv[++i];
            if (a == "--host")
                host = v;
            else if (a == "--port")
                port = ParseNumber(v, "--port", 1, 65535);
            else
                timeoutSeconds = ParseNumber(v, "--timeout", 0, 86400);
            continue;
        }
        // The first word that is not one of the three global options ends option parsing, so a
        // --host given after the command reaches the command as one of its arguments.
        break;
    }
    if (i >= argc)
        throw UsageError{"no command"};
    const std::string command = argv[i++];
    for (; i < argc; ++i)
        rest.emplace_back(argv[i]);

    std::string request;
    if (command == "issue") {
        request = IssueRequest(rest);
    } else if (command == "read" || command == "erase") {
        if (!rest.empty())
            throw UsageError{command + " takes no arguments"};
        request = command == "read" ? "<DoorRequest type=\"ReadCard\"/>"
                                    : "<DoorRequest type=\"EraseCard\"/>";
    } else if (command == "send") {
        if (rest.size() != 1)
            throw UsageError{"send needs one FILE"};
        std::ifstream in(rest[0], std::ios::binary);
        if (!in)
            throw UsageError{"cannot read " + rest[0]};
        // Reads the whole file in binary mode, so line endings and zero bytes stay as they are.
        request.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
        throw UsageError{"unknown command '" + command + "'"};
    }
    // The zero byte ends the request on the wire; a file that already holds one is sent unchanged,
    // bytes after its zero included.
    if (request.find('\0') == std::string::npos)
        request.push_back('\0');

    std::string error;
    const Socket socket(Connect(host, port, error));
    if (socket.get() < 0) {
        std::cerr << "keyvane-client: " << error << '\n';
        return ExitNoReply;
    }
    // With SO_RCVTIMEO a recv that waits too long fails with EAGAIN or EWOULDBLOCK, which the read
    // loop reports as no reply; with 0 the option is not set and recv waits for ever.
    if (timeoutSeconds > 0) {
        timeval tv{};
        tv.tv_sec = timeoutSeconds;
        ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // Loops because send may take only part of the request; MSG_NOSIGNAL makes a closed peer
    // return an error instead of raising SIGPIPE.
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n =
            ::send(socket.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The server may have refused the request and closed; its answer
            // (none) is read below.
            break;
        }
        sent += static_cast<std::size_t>(n);
    }

    std::string reply;
    bool complete = false;
    char chunk[4096];
    // The timeout applies to each recv on its own, not to the whole reply; anything after the
    // first zero byte in a chunk is dropped.
    while (!complete) {
        const ssize_t n = ::recv(socket.get(), chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            std::cerr << "keyvane-client: no reply within " << timeoutSeconds << " seconds\n";
            return ExitNoReply;
        }
        // Zero means the server closed the connection, and any other error also ends reading,
        // leaving complete false.
        if (n <= 0)
            break;
        const std::string_view got(chunk, static_cast<std::size_t>(n));
        const std::size_t zero = got.find('\0');
        reply.append(got.substr(0, zero));
        complete = zero != std::string_view::npos;
    }
    if (!complete) {
        std::cerr << "keyvane-client: the server closed the connection without a reply\n";
        return ExitNoReply;
    }
    std::cout << reply << '\n';
    // A missing code is an empty optional, which equals neither "200" nor "500" and so falls
    // through to ExitNoReply.
    const auto code = Between(reply, "<ResultCode>", "</ResultCode>");
    if (code == "200")
        return ExitOk;
    if (code == "500")
        return ExitFailed;
    std::cerr << "keyvane-client: the reply carries no result code 200 or 500\n";
    return ExitNoReply;
}

} // namespace

// Only UsageError is caught here; its message is printed before the full help text.
int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << "keyvane-client: " << e.Message << "\n\n" << Help;
        return ExitUsage;
    }
}
