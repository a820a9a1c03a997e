// Sixty-four clients at once against keyvaned on an encoder as slow as a
// real one, with the record store on.

#include "support/DaemonHome.h"
#include "support/LogFiles.h"
#include "support/LoopbackClient.h"
#include "support/Sql.h"
#include "support/WireTexts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace keyvane::test {
namespace {

using namespace std::chrono_literals;

// There are this many sending threads, plus as many idle connections held open alongside them.
constexpr int Clients = 64;
// New requests are sent for this long; those under way are then waited for.
constexpr auto SendingTime = 8s;
// Each client's loop ends at this cap or at SendingTime, whichever comes first.
constexpr int MostPerClient = 200;
// Passed to the simulator as the delay of each encoder library call.
constexpr int LatencyMs = 25;

// These values index KindNames, so the enum order must match the array.
enum Kind { Issue, Read, Erase };
const char* const KindNames[] = {"IssueCard", "ReadCard", "EraseCard"};

// One request as a client thread sent it. Error holds the text of an exception from Exchange and
// stays empty when the exchange ran.
struct Sent {
    Kind What;
    std::string Text;
    WireResult Wire;
    std::string Error;
};

// One request in ten is an issue, shifted by client number so that clients issue at different n;
// the rest alternate. Example for client 3: n=7 gives (3+7)%10==0, an issue; n=8 gives an erase;
// n=9 gives a read.
Kind KindFor(int client, int n) {
    if ((client + n) % 10 == 0)
        return Issue;
    return n % 2 ? Read : Erase;
}

// The tag "client-n" makes every request text unique, which lets BrokenLines match each logged
// request line to a request that was sent.
std::string RequestFor(Kind kind, int client, int n) {
    const std::string tag = std::to_string(client) + "-" + std::to_string(n);
    if (kind == Issue) {
        std::vector<std::string> v = IssueValues();
        v[0] = tag;
        v[1] = "R" + tag;
        v[2] = "01";
        v[3] = "03";
        // Rooms run from 0310 to 0325 through client%16; for example, client 20 gets 0314.
        v[4] = "03" + std::to_string(10 + client % 16);
        v[5] = "Guest " + tag;
        // Every third n sets Copy to True.
        v[10] = n % 3 == 2 ? "True" : "False";
        return IssueXml(v);
    }
    return std::string("<DoorRequest type=\"") + KindNames[kind] + "\"><RequestID>" + tag +
           "</RequestID></DoorRequest>";
}

// The card number of a reply that is exactly `make(number)` and its zero byte.
std::optional<std::int64_t> CardNoOf(const std::string& reply, std::string (*make)(std::int64_t)) {
    // The close tag must start at least one character after the 8-byte open tag, so there is at
    // least one digit between them.
    const auto open = reply.find("<CardNo>"), close = reply.find("</CardNo>");
    if (open == std::string::npos || close == std::string::npos || close < open + 9)
        return std::nullopt;
    const std::string digits = reply.substr(open + 8, close - open - 8);
    // At most six decimal digits keeps stoll in range. The whole reply is then rebuilt from the
    // number and compared, so "007" parses to 7 but rebuilds as <CardNo>7</CardNo> and is
    // rejected.
    if (digits.empty() || digits.size() > 6 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const std::int64_t n = std::stoll(digits);
    if (reply != WithZero(make(n)))
        return std::nullopt;
    return n;
}

bool IsDigits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Only uppercase hex digits pass; lowercase fails.
bool IsHex(std::string_view s, std::size_t length) {
    return s.size() == length && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
           });
}

// A card text as the log shows it: serial and header, the rest masked.
bool IsMaskedCard(std::string_view s) {
    // The first 14 characters must be hex, and the remaining 42 must be stars.
    return s.size() == 56 && IsHex(s.substr(0, 14), 14) &&
           s.substr(14).find_first_not_of('*') == std::string_view::npos;
}

bool IsStars(std::string_view s, std::size_t length) {
    return s.size() == length && s.find_first_not_of('*') == std::string_view::npos;
}

bool IsMaskedNumber(std::string_view s) {
    // Exactly three stars and one digit, for example "***7".
    return s.size() == 4 && s.starts_with("***") && IsDigits(s.substr(3));
}

// Each '0' in form stands for any digit, and every other character must match exactly. Only the
// first 20 characters are checked; for example, "2024-05-01 14:00:00 " passes.
bool IsStamped(std::string_view line) {
    // "yyyy-mm-dd hh:nn:ss "
    static constexpr std::string_view form = "0000-00-00 00:00:00 ";
    if (line.size() < form.size())
        return false;
    for (std::size_t i = 0; i < form.size(); ++i)
        if (form[i] == '0' ? !(line[i] >= '0' && line[i] <= '9') : line[i] != form[i])
            return false;
    return true;
}

// On a match, s moves past the prefix. On a miss, s is left as it was, so the next prefix can be
// tried on the same text.
bool Cut(std::string_view& s, std::string_view prefix) {
    if (!s.starts_with(prefix))
        return false;
    s.remove_prefix(prefix.size());
    return true;
}

// Whether `m` is one whole message of those this run can log.
bool IsWholeMessage(std::string_view m) {
    // These are the messages that carry no variable part.
    static const std::set<std::string_view> exact = {
        "收到消息: ",        "执行操作->",       "完成一次操作",
        "读卡失败",          "注销卡成功",       "注销卡失败",
        "发卡器读卡成功！",  "发卡器读卡失败！", "读卡失败！",
        "此卡不是有效卡！",  "发卡失败！",       "发卡失败",
        "连接USB发卡器成功", "发卡器打开成功",   "AllowedClients: 未设置，只服务本机（回环地址）"};
    if (exact.contains(m))
        return true;
    // Each branch returns as soon as its prefix matches, and a failed Cut leaves rest as it was.
    std::string_view rest = m;
    for (std::string_view p :
         {"读卡成功，卡号为：", "读卡成功,卡号为:", "发卡成功,卡号为:", "CardNo=", "新建房间"})
        if (Cut(rest, p))
            return IsDigits(rest);
    for (std::string_view p : {"HotelID=", "Bianhao="})
        if (Cut(rest, p))
            return IsMaskedNumber(rest);
    for (std::string_view p : {"发卡：房间号=", "读卡：房间号="})
        if (Cut(rest, p)) {
            // The room, then the check-out to the minute.
            constexpr std::string_view checkOut = "，退房时间=";
            // The room must be non-empty and the text after the marker exactly 16 characters.
            // Appending ":00 " lets IsStamped check it; for example, "2030-05-03 12:00" becomes
            // "2030-05-03 12:00:00 ". When the marker is missing, std::min keeps substr in range.
            const auto at = rest.find(checkOut);
            const std::string_view time = rest.substr(std::min(rest.size(), at + checkOut.size()));
            return at != std::string_view::npos && at > 0 &&
                   rest.find_first_of("\r\n") == std::string_view::npos && time.size() == 16 &&
                   IsStamped(std::string(time) + ":00 ");
        }
    if (Cut(rest, "注销卡：")) {
        // An erase rewrites the card, or finds it cancelled already.
        if (rest.find_first_of("\r\n") != std::string_view::npos)
            return false;
        // In the serial form, eight hex characters are followed by the fixed rewrite ending.
        if (Cut(rest, "卡片流水号="))
            return IsHex(rest.substr(0, 8), 8) &&
                   rest.ends_with("，改写退房时间为2000-01-01 00:00");
        if (!Cut(rest, "房间号="))
            return false;
        constexpr std::string_view rewritten = "的卡已改写为已过期，新卡片流水号=";
        // In the room form, the line holds either a new 8-digit hex serial after the rewrite
        // marker or the fixed already-cancelled ending.
        if (const auto at = rest.find(rewritten); at != std::string_view::npos)
            return IsHex(rest.substr(at + rewritten.size()), 8);
        return rest.ends_with("的卡已经注销过（退房时间2000-01-01 00:00），无需再写");
    }
    if (Cut(rest, "cardHexStr="))
        return IsStars(rest, 38);
    // "cardHexStr=" is tried first, but it cannot match here, since this line starts differently.
    if (Cut(rest, "发卡 cardHexStr="))
        return IsMaskedCard(rest);
    if (Cut(rest, "写卡，卡片流水号=卡片流水号："))
        return IsHex(rest, 8);
    if (Cut(rest, "写卡：s=") || Cut(rest, "读卡：s="))
        return IsMaskedCard(rest);
    if (Cut(rest, "门锁接口监听服务器已经启动，端口 "))
        return IsDigits(rest);
    if (Cut(rest, "发卡器为模拟器: "))
        return !rest.empty() && rest.find_first_of("\r\n") == std::string_view::npos;
    // Digits inside the parentheses, followed by exactly one of two fixed endings.
    if (Cut(rest, "房间(")) {
        const auto close = rest.find(')');
        if (close == std::string_view::npos || !IsDigits(rest.substr(0, close)))
            return false;
        rest.remove_prefix(close + 1);
        return rest == "发卡成功" || rest == "发卡失败";
    }
    if (Cut(rest, "卡片信息:")) {
        // Four lines describing the card, parted by a lone CR, shown "#13".
        std::vector<std::string_view> parts;
        // Splits on the three-character "#13". Exactly four parts are required, so one marker too
        // many or too few rejects the line.
        for (std::size_t cr; (cr = rest.find("#13")) != std::string_view::npos;) {
            parts.push_back(rest.substr(0, cr));
            rest.remove_prefix(cr + 3);
        }
        parts.push_back(rest);
        return parts.size() == 4 && Cut(parts[0], "卡片流水号：") && IsHex(parts[0], 8) &&
               Cut(parts[1], "数据头: ") && IsHex(parts[1], 6) && Cut(parts[2], "客人编号：") &&
               IsMaskedNumber(parts[2]) && Cut(parts[3], "卡片数据：") && IsStars(parts[3], 36);
    }
    // Anything not matched above counts as broken.
    return false;
}

// The card numbers of the cards that erases wrote, from the serial numbers
// that their log lines give.
std::vector<std::int64_t> ErasedCardNumbers(const std::string& log) {
    constexpr std::string_view mark = "的卡已改写为已过期，新卡片流水号=";
    std::vector<std::int64_t> numbers;
    // Searching again from at + 1 visits every occurrence. Characters 3 to 6 of each 8-character
    // serial give the card number, the same slice that SimState::CardNo reads from a card text.
    for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        const std::string serial = log.substr(at + mark.size(), 8);
        if (IsHex(serial, 8))
            numbers.push_back(std::stoll(serial.substr(3, 4), nullptr, 16));
    }
    return numbers;
}

// Truncates to 200 bytes and escapes control bytes as \xNN, so CR becomes \x0D and a failure
// message stays on one line. Bytes from 0x20 upward, including UTF-8, pass unchanged.
std::string Printable(std::string_view s) {
    std::string out;
    for (unsigned char c : s.substr(0, 200)) {
        if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The lines of the log that are not whole: neither one message with its
// time stamp nor the request text, indented, continuing a "收到消息: " line.
std::vector<std::string> BrokenLines(const std::string& log,
                                     const std::set<std::string>& requests) {
    std::vector<std::string> broken;
    // A log that does not end in CR LF has its last line cut off.
    if (!log.ends_with("\r\n"))
        broken.push_back("the log does not end with CR LF");
    bool requestFollows = false;
    // at = end + 2 steps over CR LF. When the log ends in CR LF, at lands exactly on the size, so
    // no empty trailing line is visited.
    for (std::size_t at = 0; at < log.size();) {
        std::size_t end = log.find("\r\n", at);
        if (end == std::string::npos)
            end = log.size();
        const std::string_view line(log.data() + at, end - at);
        at = end + 2;
        bool whole;
        // The line after a stamped received-message line must be two spaces followed by exactly
        // one sent request text. The flag applies to that one line only.
        if (requestFollows) {
            whole = line.starts_with("  ") && requests.contains(std::string(line.substr(2)));
            requestFollows = false;
        } else {
            // The text after the 20-character stamp must be one whole message.
            whole = IsStamped(line) && IsWholeMessage(line.substr(20));
            requestFollows = whole && line.substr(20) == "收到消息: ";
        }
        // At most five broken lines are kept, so the failure message stays short, but every line
        // is still checked.
        if (!whole && broken.size() < 5)
            broken.push_back(Printable(line));
    }
    return broken;
}

TEST(StressTest, SixtyFourClientsMixingEveryKind) {
    // The native database and the record store are both on, and each encoder call is delayed by
    // LatencyMs.
    DaemonHome server(
        {.UseNativeDoorlockDb = true, .SaveDoorlockRecord = true, .LatencyMs = LatencyMs});
    server.Start();

    // A first card, so that every read finds a guest card.
    const std::string firstIssue = RequestFor(Issue, 0, -1);
    // This first exchange finishes before any other client starts. Its card number seeds `issued`,
    // and its text seeds `requests` below.
    const WireResult first = Exchange(server.Port(), WithZero(firstIssue));
    const auto firstCard = CardNoOf(first.Received, IssueOkReply);
    ASSERT_TRUE(firstCard) << first.Received;

    // Clients that connected and went quiet, some in the middle of a request,
    // hold nobody up.
    std::vector<std::unique_ptr<LoopbackClient>> idle;
    for (int i = 0; i < Clients; ++i) {
        idle.push_back(std::make_unique<LoopbackClient>(server.Port()));
        // Odd-numbered idle clients send an unterminated request fragment with no zero byte;
        // even-numbered ones send nothing.
        if (i % 2)
            idle.back()->Send("<DoorRequest type=\"ReadCard\"");
    }

    std::vector<std::vector<Sent>> perClient(Clients);
    // All threads share one deadline. A request begun before it still runs to completion within
    // 120 seconds.
    const auto stopSending = std::chrono::steady_clock::now() + SendingTime;
    {
        // The jthreads join when this block ends, so perClient is complete before it is read. Each
        // thread appends only to its own perClient[c].
        std::vector<std::jthread> clients;
        for (int c = 0; c < Clients; ++c)
            clients.emplace_back([&, c] {
                for (int n = 0; n < MostPerClient && std::chrono::steady_clock::now() < stopSending;
                     ++n) {
                    Sent s{KindFor(c, n), RequestFor(KindFor(c, n), c, n), {}, {}};
                    try {
                        // Under way when sending stops, a request may wait for
                        // every other client's work on the one encoder.
                        // Each from an address of its own: the log bounds
                        // what one client makes it write, and here every
                        // line is looked for.
                        s.Wire = Exchange(server.Port(), WithZero(s.Text), 120s,
                                          "127.0.0." + std::to_string(2 + c));
                    } catch (const std::exception& e) {
                        s.Error = e.what();
                    }
                    perClient[c].push_back(std::move(s));
                }
            });
    }

    // The first issue is counted here by hand because it never went through perClient.
    std::map<Kind, int> sent, answered;
    // A multiset, so a number given to two issues is kept twice and the comparison with the
    // records below sees both copies.
    std::multiset<std::int64_t> issued{*firstCard};
    std::vector<std::int64_t> readCards;
    std::set<std::string> requests{firstIssue};
    ++sent[Issue];
    ++answered[Issue];
    for (const auto& client : perClient)
        for (const Sent& s : client) {
            SCOPED_TRACE(s.Text);
            ++sent[s.What];
            requests.insert(s.Text);
            EXPECT_EQ(s.Error, "");
            EXPECT_TRUE(s.Wire.Closed) << "no end to the connection";
            std::optional<std::int64_t> cardNo;
            switch (s.What) {
            case Issue:
                cardNo = CardNoOf(s.Wire.Received, IssueOkReply);
                if (cardNo)
                    issued.insert(*cardNo);
                break;
            case Read:
                cardNo = CardNoOf(s.Wire.Received, ReadOkReply);
                if (cardNo)
                    readCards.push_back(*cardNo);
                break;
            case Erase:
                // An erase reply carries no card number. A byte-exact match marks it answered,
                // with 0 standing in for the number.
                if (s.Wire.Received == WithZero(EraseOkReply()))
                    cardNo = 0;
                break;
            }
            if (cardNo)
                ++answered[s.What];
            else
                ADD_FAILURE() << "reply: " << Printable(s.Wire.Received);
        }
    for (Kind k : {Issue, Read, Erase}) {
        // Each kind must occur more than once, and every request must get its exact reply.
        EXPECT_GT(sent[k], 1) << KindNames[k];
        EXPECT_EQ(answered[k], sent[k]) << KindNames[k];
    }
    // A read finds a card that an issue or an erase wrote, never a mixture.
    std::set<std::int64_t> written(issued.begin(), issued.end());
    // Erases write cards under new serials, so a read may also find one of those numbers.
    for (const std::int64_t n : ErasedCardNumbers(server.LogText()))
        written.insert(n);
    for (std::int64_t n : readCards)
        EXPECT_TRUE(written.contains(n)) << "read card number " << n << " was never written";

    const SimState sim = server.Encoder();
    // The simulator counts calls that overlapped, so zero means keyvaned never had two encoder
    // calls in progress at once. Idle means no call was left in progress.
    EXPECT_EQ(sim.Overlaps, 0) << "the encoder served two calls at once";
    EXPECT_TRUE(sim.Idle);

    // One issue record per issue request, each with the number its reply gave.
    std::multiset<std::int64_t> recorded;
    // Records and replies are compared as multisets, so a missing, extra or different record
    // fails.
    for (const auto& row : SqlRows(server.Database(), "select CardNo from T_IssueCardRecord"))
        recorded.insert(std::stoll(row.at(0)));
    EXPECT_EQ(static_cast<int>(recorded.size()), sent[Issue]);
    EXPECT_EQ(recorded, issued);

    // Checked before stopping: throughout the run, the idle connections got no reply and were not
    // closed.
    for (const auto& c : idle)
        EXPECT_TRUE(c->QuietAndOpen());
    // Stopping closes every connection still open, without a reply.
    EXPECT_EQ(server.Stop(), 0) << server.DaemonErr();
    // The daemon's standard output must hold exactly the start and stop lines.
    EXPECT_EQ(server.DaemonOut(), "门锁接口监听服务器已经启动...\n接口监听服务器已经停止。\n");
    for (const auto& c : idle) {
        // Waits up to 5 seconds on each idle connection, which must be closed after Stop with
        // nothing sent.
        const WireResult end = c->ReadToClose(5s);
        EXPECT_TRUE(end.Closed);
        EXPECT_EQ(end.Received, "");
    }

    const std::string log = server.LogText();
    const int total = sent[Issue] + sent[Read] + sent[Erase];
    // Each request, the first issue included, produces one received line followed by its indented
    // text and one closing line, so both counts equal the number sent.
    EXPECT_EQ(static_cast<int>(CountOf(log, " 收到消息: \r\n  ")), total);
    EXPECT_EQ(static_cast<int>(CountOf(log, " 完成一次操作\r\n")), total);
    // An empty vector means every log line is whole and the log ends in CR LF.
    EXPECT_EQ(BrokenLines(log, requests), std::vector<std::string>{});
    std::cout << "[ stress   ] " << sent[Issue] << " issues, " << sent[Read] << " reads, "
              << sent[Erase] << " erases from " << Clients << " clients\n";
}

} // namespace
} // namespace keyvane::test
