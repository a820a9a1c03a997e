/*
 * Builds the status page and the login form as whole HTML strings. Both start from Head, which
 * sets the language, the charset, the title and the shared style. The status page then adds one
 * table row per status field read from the JSON status object, an SVG bar chart of today's cards
 * per hour, and a table of the recent operations. Values taken from the JSON or the operations
 * pass through EscapeMarkup before they enter the markup, while the fixed Chinese and English
 * labels are written in as they stand. The status page reloads itself every ten seconds; the login
 * page has no refresh, so its form is never reloaded while a token is being typed.
 */
#include "http/HttpStatusPage.h"

#include "common/TextConvert.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>

namespace keyvane {
namespace {

// One style sheet is inlined into the head of both pages; the ok and bad classes colour the Flag
// spans and the link states green and red.
constexpr const char* Style =
    "body{font-family:'WenQuanYi Zen Hei',sans-serif;margin:1.5em;color:#222}"
    "table{border-collapse:collapse;margin-bottom:1.2em}"
    "td,th{border:1px solid #bbb;padding:.25em .6em;text-align:left}"
    "th{background:#eee}.ok{color:#060}.bad{color:#a00}small{color:#666}";

// `refresh` adds a meta refresh of ten seconds. `title` is written in without escaping, so only
// fixed text is passed to it.
std::string Head(const char* title, bool refresh) {
    return std::string("<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">") +
           (refresh ? "<meta http-equiv=\"refresh\" content=\"10\">" : "") + "<title>" + title +
           "</title><style>" + Style + "</style></head><body>";
}

// Gives a green ok span holding `yes` when `good`, and a red bad span holding `no` otherwise; for
// example, Flag(false, "空闲", "忙") gives a red 忙.
std::string Flag(bool good, const char* yes, const char* no) {
    return std::string("<span class=\"") + (good ? "ok" : "bad") + "\">" + (good ? yes : no) +
           "</span>";
}

// Both cells go into the markup as they are, so callers escape any value before passing it.
std::string Row(const std::string& name, const std::string& value) {
    return "<tr><th>" + name + "</th><td>" + value + "</td></tr>";
}

// The link's state in Chinese, its word beside it.
std::string LinkStateText(const nlohmann::json& state) {
    // A missing or non-string state counts as none, and is shown the same as a link that is not
    // configured.
    const std::string word = state.is_string() ? state.get<std::string>() : "none";
    if (word == "connected")
        return "<span class=\"ok\">已连接 <small>connected</small></span>";
    if (word == "waiting")
        return "<span class=\"bad\">等待PMS <small>waiting</small></span>";
    if (word == "disconnected")
        return "<span class=\"bad\">未连接 <small>disconnected</small></span>";
    return "未配置 <small>none</small>";
}

// Bars are scaled against the busiest hour, with the scale floored at 1, so an all-zero day
// divides by 1 and draws no bars. Example: with 5 cards at hour 9 and 20 at hour 14, most is 20.
// Hour 9's bar is then 5*100/20 = 25 pixels high, at x = 32 + 9*20 = 212, with its top at y = 115
// - 25 = 90.
std::string Chart(const std::array<int, 24>& cards) {
    const int most = std::max(1, *std::max_element(cards.begin(), cards.end()));
    // Twenty pixels per hour plus a margin give a width of 520. The baseline at y 115 leaves 15
    // pixels below it for the hour labels and room above it for the tallest bar, 100 pixels, and
    // its count.
    constexpr int width = 24 * 20 + 40, height = 140, base = 115;
    std::string svg = "<svg id=\"cards-chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      std::to_string(width) + "\" height=\"" + std::to_string(height) +
                      "\" role=\"img\" aria-label=\"今日每小时制卡数 cards per hour today\">";
    svg += "<line x1=\"30\" y1=\"" + std::to_string(base) + "\" x2=\"" + std::to_string(width - 5) +
           "\" y2=\"" + std::to_string(base) + "\" stroke=\"#444\"/>";
    for (int hour = 0; hour < 24; ++hour) {
        const int count = cards[static_cast<std::size_t>(hour)];
        // Integer division truncates, so a small count beside a large one can get a bar 0 pixels
        // high; its count label is still drawn, because the label depends on count, not on h.
        const int h = count * 100 / most;
        const int x = 32 + hour * 20;
        svg += "<rect class=\"bar\" data-hour=\"" + std::to_string(hour) + "\" data-cards=\"" +
               std::to_string(count) + "\" x=\"" + std::to_string(x) + "\" y=\"" +
               std::to_string(base - h) + "\" width=\"16\" height=\"" + std::to_string(h) +
               "\" fill=\"#3a7bd5\"/>";
        // Hour labels appear only every third hour: 0, 3, and so on up to 21.
        if (hour % 3 == 0)
            svg += "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(base + 15) +
                   "\" font-size=\"11\">" + std::to_string(hour) + "</text>";
        if (count > 0)
            svg += "<text x=\"" + std::to_string(x + 3) + "\" y=\"" + std::to_string(base - h - 3) +
                   "\" font-size=\"11\">" + std::to_string(count) + "</text>";
    }
    // The scale's top value is written at the top left; on a day with no cards it reads 1.
    svg += "<text x=\"0\" y=\"12\" font-size=\"11\">" + std::to_string(most) + "</text></svg>";
    return svg;
}

} // namespace

std::string HttpStatusPage(const nlohmann::json& status,
                           const std::vector<HttpMonitor::Operation>& operations,
                           const std::array<int, 24>& cardsToday) {
    // A string is escaped as it is; any other JSON value, such as a number or null, is escaped in
    // its dumped form.
    const auto text = [](const nlohmann::json& v) {
        return EscapeMarkup(v.is_string() ? v.get<std::string>() : v.dump());
    };
    std::string page = Head("门锁接口状态 keyvane status", true);
    page += "<h1>门锁接口状态 <small>keyvane status</small></h1>";
    page += "<table id=\"status\">";
    page += Row("版本 <small>version</small>", text(status["version"]));
    page += Row("启动于 <small>up since</small>", text(status["upSince"]));
    const auto& encoder = status["encoder"];
    // present and busy must be JSON booleans, since get<bool> throws for any other type. busy is
    // inverted so that an idle encoder shows green.
    page += Row("本机发卡器 " + text(encoder["number"]),
                Flag(encoder["present"].get<bool>(), "已连接", "未连接") + " · " +
                    Flag(!encoder["busy"].get<bool>(), "空闲", "忙"));
    // Adds one row per desk encoder, each with its address and whether it is reachable.
    for (const auto& desk : status["desks"])
        page +=
            Row("发卡器 " + text(desk["encoder"]) + " <small>" + text(desk["address"]) + "</small>",
                Flag(desk["reachable"].get<bool>(), "可达", "不可达"));
    const auto& fias = status["fias"];
    // A role equal to the string none means no link is configured, and then running is not read at
    // all.
    page += Row("FIAS 连接 <small>link</small>",
                fias["role"] == "none" ? std::string("未配置 <small>none</small>")
                                       : text(fias["role"]) + " · " +
                                             Flag(fias["running"].get<bool>(), "运行中", "已停止"));
    page += Row("FIAS 状态 <small>link state</small>",
                "<span id=\"link-state\">" + LinkStateText(fias["state"]) +
                    "</span> <small>自 since <span id=\"link-since\">" + text(fias["since"]) +
                    "</span></small>");
    const auto& store = status["store"];
    page += Row("记录库 <small>record store</small>",
                text(store["kind"]) + " · " + Flag(store["online"].get<bool>(), "在线", "离线"));
    const auto& outbox = store["outboxDepth"];
    // A numeric outbox depth is green only at 0 and red while any record waits; any value that is
    // not a number shows as unreadable.
    const std::string depth =
        outbox.is_number()
            ? std::string("<span class=\"") + (outbox.get<std::int64_t>() == 0 ? "ok" : "bad") +
                  "\">" + text(outbox) + "</span> 条 <small>records</small>"
            : std::string("<span class=\"bad\">无法读取 <small>unreadable</small></span>");
    page +=
        Row("待写入共享库 <small>outbox</small>", "<span id=\"outbox-depth\">" + depth + "</span>");
    page += "</table>";

    page += "<h2>今日每小时制卡 <small>cards per hour today</small></h2>" + Chart(cardsToday);

    page += "<h2>最近操作 <small>last operations</small></h2><table id=\"operations\">"
            "<tr><th>时间</th><th>客户端 <small>client</small></th><th>操作</th><th>对象</th>"
            "<th>结果 <small>HTTP</small></th></tr>";
    // Operations are listed in the order given. Client, kind and subject are escaped, the time is
    // formatted, and the HTTP status is printed as a number.
    for (const auto& op : operations)
        page += "<tr><td>" + FormatDateTime("yyyy-mm-dd hh:nn:ss", op.At) + "</td><td>" +
                EscapeMarkup(op.Client) + "</td><td>" + EscapeMarkup(op.Kind) + "</td><td>" +
                EscapeMarkup(op.Subject) + "</td><td>" + std::to_string(op.Status) + "</td></tr>";
    page += "</table></body></html>\n";
    return page;
}

// The form posts its token field to /login. With `refused` set, a red line above the form says
// that the last token lacked the status scope.
std::string HttpLoginPage(bool refused) {
    std::string page = Head("登录 keyvane login", false);
    page += "<h1>门锁接口状态 <small>keyvane status</small></h1>";
    if (refused)
        page += "<p id=\"refused\" class=\"bad\">令牌无效或无 status 权限 "
                "<small>not a token with the status scope</small></p>";
    page += "<form method=\"post\" action=\"/login\"><label>令牌 <small>token</small> "
            "<input type=\"password\" name=\"token\" id=\"token\" autocomplete=\"off\"></label> "
            "<button type=\"submit\" id=\"login\">登录 <small>log in</small></button></form>"
            "</body></html>\n";
    return page;
}

} // namespace keyvane
