#include "client/ApiClient.h"
#include "client/DoorClient.h"
#include "common/AppPaths.h"
#include "common/Clock.h"
#include "common/DateTime.h"
#include "common/TcpSocket.h"
#include "fias/FiasCodePage.h"
#include "fias/FiasFramer.h"
#include "fias/FiasKeyRequest.h"
#include "fias/FiasLink.h"
#include "fias/FiasOptions.h"
#include "fias/FiasRecord.h"
#include "fias/LinkLease.h"
#include "http/HttpOptions.h"
#include "http/HttpTokens.h"
#include "records/RecordBackend.h"
#include "settings/DoorlockSection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>

#include <vector>

// keyvane-client: speaks the door-lock wire format to a keyvane server, or
// FIAS to its link, as the hotel's PMS would, or the HTTP API as a kiosk
// would, so that an installation can be checked by hand.

namespace {

constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitNoReply = 2;
constexpr int ExitUsage = 64;

constexpr const char* Help = R"(Usage: keyvane-client [OPTIONS] COMMAND [ARGS]

Sends one door-lock request to a keyvane server and prints its reply, or
plays the PMS on a FIAS link for one key record.

Commands:
  issue OPTIONS      write a guest card; its options follow
  read               read the card lying on the encoder
  erase              erase the card lying on the encoder
  send FILE          send the bytes of FILE as the request (a zero byte is
                     added when the file holds none)
  fias OPTIONS RECORD
                     play the PMS: wait for the lock side's link (or connect
                     to it), do the handshake, send the key record RECORD
                     (such as "KR|KC1|WS7|RN208|KTN|GD261218|G#4711|") and
                     print the answer record; the records exchanged go to
                     standard error
  status --home DIR  the FIAS link's desks sharing the record store that
                     RecordStore in DIR/Option.ini names: which desk holds
                     the link, and each desk, its encoder (KC), its address
                     and when it was last seen
  token add NAME --scopes LIST [--home DIR]
                     make a token for the HTTP API's client NAME with the
                     scopes LIST (keys, read, status, comma-separated),
                     print it once and keep only its hash in the TokensFile
                     of [HttpOption] (HttpTokens.ini in the home)
  token list [--home DIR]
                     the clients and their scopes
  token remove NAME [--home DIR]
                     take the client's token away; keyvaned refuses it at once
  http [HTTP OPTIONS] COMMAND
                     the HTTP API as a kiosk calls it; COMMAND is one of
                       issue OPTIONS [--encoder N] [--idempotency-key KEY]
                       read [--encoder N]
                       erase [--encoder N]
                       checkout ROOM
                       status
                     and prints the JSON answer, or the problem's title and
                     detail on standard error

Options of http:
  --url URL          the API (default http://127.0.0.1:8887)
  --token-file FILE  the bearer token is the first line of FILE
  --token TOKEN      the bearer token; other users of the machine see a
                     process's arguments, so prefer the environment
                     variable KEYVANE_TOKEN (used when neither is given) or
                     --token-file
  --cacert FILE      the PEM certificate to trust for https (default: the
                     system's)

Options of http issue: those of issue, and
  --encoder N        the encoder (default 1); also for read and erase
  --room NO          the PMS room number, mapped as the FIAS link maps it;
                     with --building and --floor, the lock's codes
  --checkin TIME     optional here (default: now)
  --idempotency-key KEY
                     the key of this card; default a fresh one, printed on
                     standard error first, so that a retry after no answer
                     can give it again and get the first answer, not a
                     second card

Options of fias (one of --listen and --connect):
  --listen PORT      wait on PORT for the lock side, whose PmsAddress names
                     this machine and PORT
  --connect HOST:PORT
                     connect to the lock side's ListenPort
  --code-page NAME   the link's code page, as CodePage in [FiasOption]
                     (default UTF-8)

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
                   (default 120; 0 waits for ever); for fias, the whole
                   exchange from waiting for the lock side to the answer
  --help           this text

The home DIR of token is keyvaned's: the directory of Option.ini (default:
the program's directory).

Exit status of http: 0 for a 2xx answer, 1 for any other, 2 when no answer
came (refused, TLS failed, or no answer in time), 64 for a usage error.

Exit status: 0 for result code 200, 1 for 500, 2 when no reply came
(connection refused or closed without a reply), 64 for a usage error. For
fias: 0 for an answer with AS OK, 1 for any other answer status, 2 when no
answer came (no link, no handshake, or no answer in time). For status: 0, or
2 when the shared store does not answer.
)";

struct UsageError {
    std::string Message;
};

// The value after the option at `i`, which moves past it.
std::string TakeValue(const std::vector<std::string>& args, std::size_t& i) {
    if (i + 1 >= args.size())
        throw UsageError{args[i] + " needs a value"};
    return args[++i];
}

// "yyyy-MM-dd hh:mm[:ss]" split into the date and time children.
std::pair<std::string, std::string> SplitDateTime(const char* option, const std::string& text) {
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
        const auto value = [&] { return TakeValue(args, i); };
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
    keyvane::IssueCardValues values;
    values.RegisterId = registerId;
    values.RoomBuildingCode = building;
    values.RoomFloorCode = floor;
    values.RoomNo = room;
    values.GuestName = guest;
    std::tie(values.CheckInDate, values.CheckInTime) = SplitDateTime("--checkin", checkIn);
    std::tie(values.CheckOutDate, values.CheckOutTime) = SplitDateTime("--checkout", checkOut);
    values.IsCopy = copy;
    return keyvane::DoorClient::IssueCardRequest(values);
}

int ParseNumber(const std::string& text, const char* option, int min, int max) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
        throw UsageError{std::string(option) + ": bad value '" + text + "'"};
    return value;
}

// ---- playing the PMS on a FIAS link ------------------------------------------

struct LinkFailure {
    std::string Message;
};

// The lock side's connection: taken on `port`, or made to `address`.
keyvane::UniqueFd OpenLink(std::optional<std::uint16_t> port,
                           const std::optional<keyvane::FiasAddress>& address,
                           const keyvane::Deadline& deadline) {
    if (!port) {
        try {
            return keyvane::ConnectTcp(address->Host, address->Port, deadline);
        } catch (const std::runtime_error& e) {
            throw LinkFailure{e.what()};
        }
    }
    int error = 0;
    const keyvane::UniqueFd listener = keyvane::ListenTcp4(*port, 1, 0, error);
    if (!listener.Valid())
        throw LinkFailure{"cannot listen on port " + std::to_string(*port) + ": " +
                          std::strerror(error)};
    std::cerr << "waiting for the lock side on port " << *port << "\n";
    if (!keyvane::AwaitFd(listener.Get(), POLLIN, deadline))
        throw LinkFailure{"the lock side did not connect in time"};
    return keyvane::UniqueFd(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
}

// One FIAS conversation as the PMS: LS, the lock side's description and LA,
// our LA, the record, its answer, LE.
class PmsSide {
  public:
    PmsSide(int fd, const keyvane::FiasCodePage& codePage) : fd_(fd), codePage_(codePage) {}

    void Send(const std::string& text) {
        const auto bytes = codePage_.FromUtf8(text);
        if (!bytes)
            throw LinkFailure{"the record does not go into " + codePage_.Name() + ": " + text};
        const std::string framed = keyvane::FiasFramed(*bytes);
        std::cerr << "> " << text << "\n";
        if (const int error =
                keyvane::SendAll(fd_, framed, keyvane::Deadline(std::chrono::seconds(5))))
            throw LinkFailure{std::string("sending failed: ") + std::strerror(error)};
    }

    // The next record's text; nullopt when the link closed or time ran out.
    std::optional<std::string> Next(const keyvane::Deadline& deadline) {
        for (;;) {
            if (!records_.empty()) {
                std::string text = std::move(records_.front());
                records_.erase(records_.begin());
                std::cerr << "< " << text << "\n";
                return text;
            }
            if (!keyvane::AwaitFd(fd_, POLLIN, deadline))
                return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                return std::nullopt;
            for (auto& frame : framer_.Feed(std::string_view(chunk, static_cast<std::size_t>(n)))) {
                if (frame.FrameKind != keyvane::FiasFrame::Kind::Record)
                    continue;
                const auto text = codePage_.ToUtf8(frame.Bytes);
                records_.push_back(text ? *text : "(not in " + codePage_.Name() + ")");
            }
        }
    }

  private:
    int fd_;
    const keyvane::FiasCodePage& codePage_;
    keyvane::FiasFramer framer_;
    std::vector<std::string> records_;
};

int RunFias(const std::vector<std::string>& args, int timeoutSeconds) {
    std::optional<std::uint16_t> port;
    std::optional<keyvane::FiasAddress> address;
    std::string codePageName = "UTF-8", record;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const auto value = [&] { return TakeValue(args, i); };
        if (a == "--listen")
            port = static_cast<std::uint16_t>(ParseNumber(value(), "--listen", 1, 65535));
        else if (a == "--connect") {
            const std::string v = value();
            address = keyvane::ReadFiasAddress(v);
            if (!address)
                throw UsageError{"--connect wants HOST:PORT, not '" + v + "'"};
        } else if (a == "--code-page")
            codePageName = value();
        else if (record.empty() && !a.starts_with("--"))
            record = a;
        else
            throw UsageError{"fias: unexpected '" + a + "'"};
    }
    if (port.has_value() == address.has_value())
        throw UsageError{"fias needs one of --listen and --connect"};
    const keyvane::FiasParse parsed = keyvane::ParseFiasRecord(record);
    if (!parsed.Ok() || !keyvane::IsFiasKeyRecordType(parsed.Record.Type()))
        throw UsageError{"fias needs a key record (KR, KD, KZ or KM), such as "
                         "\"KR|KC1|WS7|RN208|KTN|GD261218|\""};
    std::optional<keyvane::FiasCodePage> codePage;
    try {
        codePage.emplace(codePageName);
    } catch (const keyvane::FiasCodePageError& e) {
        throw UsageError{std::string("--code-page: ") + e.what()};
    }
    const std::string answerType = parsed.Record.Type() == "KZ" ? "KZ" : "KA";

    const keyvane::Deadline deadline{std::chrono::seconds(timeoutSeconds)};
    try {
        const keyvane::UniqueFd link = OpenLink(port, address, deadline);
        PmsSide pms(link.Get(), *codePage);
        pms.Send(keyvane::FiasLinkStart(keyvane::SystemClock::Instance().Now()).Text());
        bool sent = false;
        std::optional<keyvane::FiasRecord> answer;
        while (!answer) {
            const auto text = pms.Next(deadline);
            if (!text)
                throw LinkFailure{sent ? "no answer" : "no handshake"};
            const keyvane::FiasRecord r = keyvane::ParseFiasRecord(*text).Record;
            if (r.Type() == "LS") {
                pms.Send("LA|"); // the lock side asks whether we are there
            } else if (r.Type() == "LA" && !sent) {
                pms.Send("LA|");
                pms.Send(record);
                sent = true;
            } else if (r.Type() == "LE") {
                throw LinkFailure{"the lock side ended the link"};
            } else if (sent && r.Type() == answerType) {
                answer = r;
                std::cout << *text << '\n';
            }
        }
        pms.Send("LE|");
        const keyvane::Deadline shortly{std::chrono::seconds(2)};
        while (const auto text = pms.Next(shortly))
            if (text->starts_with("LE|"))
                break;
        return answer->Value("AS") == "OK" ? ExitOk : ExitFailed;
    } catch (const LinkFailure& e) {
        std::cerr << "keyvane-client: " << e.Message << '\n';
        return ExitNoReply;
    }
}

std::string Seconds(std::chrono::milliseconds span) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << static_cast<double>(span.count()) / 1000.0;
    return text.str();
}

int RunStatus(const std::vector<std::string>& args, int timeoutSeconds) {
    if (args.size() != 2 || args[0] != "--home")
        throw UsageError{"status needs --home DIR"};
    const std::string iniPath = args[1] + "/Option.ini";
    const std::string store = keyvane::DoorlockSection::Read(iniPath).RecordStore;
    if (store.empty()) {
        std::cerr << "keyvane-client: " << iniPath
                  << " names no RecordStore: the desk holds its link alone\n";
        return ExitFailed;
    }
    const std::chrono::milliseconds limit =
        std::chrono::seconds(timeoutSeconds == 0 ? 86400 : std::min(timeoutSeconds, 86400));
    keyvane::LinkLeaseView view;
    try {
        view = keyvane::LinkLease::Read(store, {limit, limit});
    } catch (const keyvane::RecordStoreError& e) {
        std::cerr << "keyvane-client: the shared store does not answer: " << e.what() << '\n';
        return ExitNoReply;
    }
    if (view.Holder.empty())
        std::cout << "holder: none\n";
    else if (view.ExpiresIn.count() >= 0)
        std::cout << "holder: " << view.Holder << " (take-over " << view.Fence
                  << ", renewed within " << Seconds(view.ExpiresIn) << " s)\n";
    else
        std::cout << "holder: " << view.Holder << " (take-over " << view.Fence << ", expired "
                  << Seconds(-view.ExpiresIn) << " s ago)\n";
    for (const keyvane::LinkDesk& desk : view.Desks)
        std::cout << "desk " << desk.Name << ": encoder " << desk.EncoderId << ", " << desk.Address
                  << ", last seen " << Seconds(desk.Unseen) << " s ago\n";
    return ExitOk;
}

// token add|list|remove: the HTTP API's clients, in the home's token file.
int RunToken(const std::vector<std::string>& args) {
    std::vector<std::string> words;
    std::string home = keyvane::ProgramDirectory(), scopesText;
    bool haveScopes = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--home")
            home = TakeValue(args, i);
        else if (args[i] == "--scopes") {
            scopesText = TakeValue(args, i);
            haveScopes = true;
        } else
            words.push_back(args[i]);
    }
    if (words.empty())
        throw UsageError{"token needs add, list or remove"};
    const std::string& verb = words[0];
    if ((verb == "list") != (words.size() == 1) || words.size() > 2 ||
        (verb != "add" && verb != "list" && verb != "remove") || (verb == "add") != haveScopes)
        throw UsageError{"token add NAME --scopes LIST, token list or token remove NAME"};
    home = keyvane::WithTrailingSeparator(home);
    try {
        const std::string path = keyvane::HttpOptions::Load(home + "Option.ini", home).TokensFile;
        keyvane::HttpTokens tokens = keyvane::HttpTokens::Load(path);
        if (verb == "list") {
            for (const auto& e : tokens.Entries())
                std::cout << e.Name << ' ' << keyvane::HttpScopesText(e.Scopes) << '\n';
            return ExitOk;
        }
        if (verb == "remove") {
            if (!tokens.Remove(words[1])) {
                std::cerr << "keyvane-client: no client " << words[1] << " in " << path << '\n';
                return ExitFailed;
            }
            tokens.Save(path);
            return ExitOk;
        }
        const auto scopes = keyvane::ReadHttpScopes(scopesText);
        if (!scopes || *scopes == 0)
            throw UsageError{"--scopes takes keys, read and status, comma-separated"};
        const std::string token = tokens.Add(words[1], *scopes);
        tokens.Save(path);
        std::cout << token << '\n';
        return ExitOk;
    } catch (const std::runtime_error& e) {
        std::cerr << "keyvane-client: " << e.what() << '\n';
        return ExitFailed;
    }
}

// ---- the HTTP API as a kiosk -------------------------------------------------

// "yyyy-MM-dd hh:mm[:ss]", as issue takes it, in the API's form with a T.
std::string ApiTime(const char* option, const std::string& text) {
    const auto [date, time] = SplitDateTime(option, text); // throws when it does not read
    return date + "T" + time;
}

// The URL's path segment for `text`: anything but the unreserved
// characters percent-encoded, so that a room number stays one segment.
std::string PathSegment(const std::string& text) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += {'%', Hex[c >> 4], Hex[c & 15]};
    }
    return out;
}

std::string ReadTokenFile(const std::string& path) {
    std::ifstream in(path);
    std::string token;
    if (!in || !std::getline(in, token))
        throw UsageError{"--token-file: cannot read " + path};
    while (!token.empty() && (token.back() == '\r' || token.back() == ' '))
        token.pop_back();
    return token;
}

// POST /v1/keys: the body from the options of issue, and its key.
std::pair<std::string, std::string> ApiKeyRequest(const std::vector<std::string>& args) {
    nlohmann::json body;
    body["encoder"] = 1;
    std::string building, floor, room, key;
    bool haveCheckOut = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const auto value = [&] { return TakeValue(args, i); };
        if (a == "--encoder")
            body["encoder"] = ParseNumber(value(), "--encoder", 1, 1000000);
        else if (a == "--building")
            building = value();
        else if (a == "--floor")
            floor = value();
        else if (a == "--room")
            room = value();
        else if (a == "--guest")
            body["guest"] = value();
        else if (a == "--checkin")
            body["checkIn"] = ApiTime("--checkin", value());
        else if (a == "--checkout")
            body["checkOut"] = ApiTime("--checkout", value()), haveCheckOut = true;
        else if (a == "--register")
            body["registerId"] = value();
        else if (a == "--copy")
            body["copy"] = true;
        else if (a == "--idempotency-key")
            key = value();
        else
            throw UsageError{"http issue: unknown option '" + a + "'"};
    }
    if (room.empty() || !haveCheckOut)
        throw UsageError{"http issue needs --room and --checkout"};
    if (building.empty() != floor.empty())
        throw UsageError{"http issue takes --building and --floor together"};
    if (building.empty())
        body["room"] = room;
    else
        body["room"] = {{"building", building}, {"floor", floor}, {"room", room}};
    if (key.empty()) {
        key = keyvane::ApiClient::NewIdempotencyKey();
        std::cerr << "Idempotency-Key: " << key << '\n';
    }
    return {body.dump(), key};
}

// --encoder N, alone or absent, as read and erase take it.
int EncoderOption(const std::string& command, const std::vector<std::string>& args) {
    if (args.empty())
        return 1;
    if (args.size() != 2 || args[0] != "--encoder")
        throw UsageError{"http " + command + " takes only --encoder N"};
    return ParseNumber(args[1], "--encoder", 1, 1000000);
}

int RunHttp(const std::vector<std::string>& args, int timeoutSeconds) {
    keyvane::ApiClient::Settings settings;
    settings.Timeout = std::chrono::seconds(timeoutSeconds);
    bool haveToken = false;
    std::size_t i = 0;
    for (; i < args.size() && args[i].starts_with("--"); ++i) {
        const std::string& a = args[i];
        if (a == "--url")
            settings.Url = TakeValue(args, i);
        else if (a == "--token")
            settings.Token = TakeValue(args, i), haveToken = true;
        else if (a == "--token-file")
            settings.Token = ReadTokenFile(TakeValue(args, i)), haveToken = true;
        else if (a == "--cacert")
            settings.CaCertFile = TakeValue(args, i);
        else
            throw UsageError{"http: unknown option '" + a + "'"};
    }
    if (!haveToken)
        if (const char* fromEnv = std::getenv("KEYVANE_TOKEN"))
            settings.Token = fromEnv;
    if (i >= args.size())
        throw UsageError{"http needs issue, read, erase, checkout or status"};
    const std::string command = args[i];
    const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                        args.end());

    std::string method = "POST", path, body;
    std::vector<std::string> headers;
    if (command == "issue") {
        std::string key;
        std::tie(body, key) = ApiKeyRequest(rest);
        path = "/v1/keys";
        headers.push_back("Idempotency-Key: " + key);
    } else if (command == "read") {
        method = "GET";
        path = "/v1/encoders/" + std::to_string(EncoderOption(command, rest)) + "/card";
    } else if (command == "erase") {
        path = "/v1/encoders/" + std::to_string(EncoderOption(command, rest)) + "/erase";
    } else if (command == "checkout") {
        if (rest.size() != 1 || rest[0].empty())
            throw UsageError{"http checkout needs one ROOM"};
        path = "/v1/rooms/" + PathSegment(rest[0]) + "/checkout";
    } else if (command == "status") {
        if (!rest.empty())
            throw UsageError{"http status takes no arguments"};
        method = "GET";
        path = "/v1/status";
    } else {
        throw UsageError{"http: unknown command '" + command + "'"};
    }

    keyvane::ApiAnswer answer;
    try {
        keyvane::ApiClient client(settings);
        answer = method == "GET" ? client.Get(path) : client.Post(path, body, headers);
    } catch (const keyvane::ApiClientError& e) {
        std::cerr << "keyvane-client: no answer: " << e.what() << '\n';
        return ExitNoReply;
    }
    if (!answer.Ok()) {
        std::cerr << "keyvane-client: " << answer.ProblemText() << '\n';
        return ExitFailed;
    }
    if (!answer.Body.empty())
        std::cout << answer.Body << '\n';
    return ExitOk;
}

int Run(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 8886;
    int timeoutSeconds = 120;
    std::vector<std::string> rest;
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
        break;
    }
    if (i >= argc)
        throw UsageError{"no command"};
    const std::string command = argv[i++];
    for (; i < argc; ++i)
        rest.emplace_back(argv[i]);

    if (command == "fias")
        return RunFias(rest, timeoutSeconds);
    if (command == "status")
        return RunStatus(rest, timeoutSeconds);
    if (command == "token")
        return RunToken(rest);
    if (command == "http")
        return RunHttp(rest, timeoutSeconds);
    std::string request;
    if (command == "issue") {
        request = IssueRequest(rest);
    } else if (command == "read" || command == "erase") {
        if (!rest.empty())
            throw UsageError{command + " takes no arguments"};
        request = command == "read" ? keyvane::DoorClient::ReadCardRequest()
                                    : keyvane::DoorClient::EraseCardRequest();
    } else if (command == "send") {
        if (rest.size() != 1)
            throw UsageError{"send needs one FILE"};
        std::ifstream in(rest[0], std::ios::binary);
        if (!in)
            throw UsageError{"cannot read " + rest[0]};
        request.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
        throw UsageError{"unknown command '" + command + "'"};
    }

    keyvane::DoorReply reply;
    try {
        reply = keyvane::DoorClient(host, static_cast<std::uint16_t>(port))
                    .Send(request, std::chrono::seconds(timeoutSeconds));
    } catch (const keyvane::DoorClientError& e) {
        using Kind = keyvane::DoorClientError::Kind;
        if (e.What() == Kind::TimedOut)
            std::cerr << "keyvane-client: no reply within " << timeoutSeconds << " seconds\n";
        else if (e.What() == Kind::NoReply)
            std::cerr << "keyvane-client: the server closed the connection without a reply\n";
        else
            std::cerr << "keyvane-client: " << e.what() << '\n';
        return ExitNoReply;
    }
    std::cout << reply.Text << '\n';
    if (reply.ResultCode == "200")
        return ExitOk;
    if (reply.ResultCode == "500")
        return ExitFailed;
    std::cerr << "keyvane-client: the reply carries no result code 200 or 500\n";
    return ExitNoReply;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << "keyvane-client: " << e.Message << "\n\n" << Help;
        return ExitUsage;
    }
}
