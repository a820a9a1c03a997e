#include "http/HttpProblem.h"

#include "common/TextConvert.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace keyvane {
namespace {

struct Texts {
    HttpProblem Problem;
    int Status;
    const char* Type; // after the base below
    const char* Title;
    // "%s" stands for the subject.
    const char* Chinese;
    const char* English;
};

constexpr const char* TypeBase = "https://keyvane.invalid/problems/";

const Texts All[] = {
    {HttpProblem::NoToken, 401, "no-token", "Unauthorized", "缺少有效的令牌",
     "No valid token given"},
    {HttpProblem::NoScope, 403, "no-scope", "Forbidden", "此令牌无权执行该操作",
     "This token may not do that"},
    {HttpProblem::NotFound, 404, "not-found", "Not Found", "没有此地址", "No such address"},
    {HttpProblem::MethodNotAllowed, 405, "method-not-allowed", "Method Not Allowed",
     "此地址不接受该方法", "This address does not take that method"},
    {HttpProblem::BadBody, 400, "bad-request", "Bad Request", "请求有误: %s",
     "The request does not read: %s"},
    {HttpProblem::NoIdempotencyKey, 400, "bad-request", "Bad Request", "请求缺少 Idempotency-Key",
     "The request lacks Idempotency-Key"},
    {HttpProblem::BodyTooLarge, 413, "body-too-large", "Content Too Large", "请求内容超过 16 KiB",
     "The body is over 16 KiB"},
    {HttpProblem::KeyReused, 422, "idempotency-key-reused", "Unprocessable Content",
     "此 Idempotency-Key 已用于另一个请求", "This Idempotency-Key was used for another request"},
    {HttpProblem::UnknownEncoder, 404, "unknown-encoder", "Not Found", "没有发卡器%s",
     "No encoder %s"},
    {HttpProblem::UnknownRoom, 404, "unknown-room", "Not Found", "没有房间%s", "No room %s"},
    {HttpProblem::NoCard, 404, "no-card", "Not Found", "发卡器%s上没有客人卡",
     "No guest card on encoder %s"},
    {HttpProblem::EncoderBusy, 409, "encoder-busy", "Conflict", "发卡器%s正忙，请稍后再试",
     "Encoder %s is busy, try again"},
    {HttpProblem::KeyInProgress, 409, "request-in-progress", "Conflict",
     "此 Idempotency-Key 的请求仍在进行，请稍后再试",
     "The request of this Idempotency-Key is still running, try again"},
    {HttpProblem::NotWritten, 503, "card-not-written", "Service Unavailable",
     "发卡器%s未能完成，请检查卡片", "Encoder %s did not finish, check the card"},
    {HttpProblem::EncoderSilent, 503, "encoder-silent", "Service Unavailable",
     "发卡器%s没有应答，请检查发卡器连接", "Encoder %s does not answer, check its connection"},
    {HttpProblem::DeskDown, 503, "desk-down", "Service Unavailable", "发卡器%s所在的前台未应答",
     "The desk of encoder %s does not answer"},
    {HttpProblem::DeskNotStarted, 503, "desk-not-started", "Service Unavailable",
     "发卡器%s所在的前台尚未启动，请稍后再试", "The desk of encoder %s has not started yet, try again"},
    {HttpProblem::StoreDown, 503, "store-down", "Service Unavailable", "记录库不可用，请稍后再试",
     "The record store is unavailable, try again"},
    {HttpProblem::Stopping, 503, "stopping", "Service Unavailable", "服务正在停止",
     "The service is stopping"},
    {HttpProblem::CheckOutPast, 422, "check-out-past", "Unprocessable Content",
     "退房时间已过，卡片开不了门，不能发卡", "The check-out is past: the card would open nothing"},
    {HttpProblem::CheckOutBeyondCard, 422, "check-out-beyond-card", "Unprocessable Content",
     "退房时间超出卡片能保存的范围（2000-01-01至2099-12-31 23:59），不能发卡",
     "The check-out is beyond what a card holds (2000-01-01 to 2099-12-31 23:59)"},
    {HttpProblem::CheckOutBeforeCheckIn, 422, "check-out-before-check-in",
     "Unprocessable Content", "按本台的时间调整后，退房时间早于入住时间，不能发卡",
     "After this desk's time shifts the check-out is before the check-in"},
    {HttpProblem::RoomCode, 422, "bad-room-code", "Unprocessable Content",
     "房间号不是卡片能保存的1到8位数字，不能发卡", "The room code is not the 1 to 8 digits a card holds"},
    {HttpProblem::CheckOutsWaiting, 409, "check-outs-waiting", "Conflict",
     "等待的退房请求过多，请稍后再试", "Too many check-outs are waiting, try again"},
    {HttpProblem::BadFraming, 400, "bad-framing", "Bad Request",
     "请求的长度不明确（Content-Length 重复，或与 Transfer-Encoding 同在），连接已关闭",
     "Where the request ends is ambiguous (Content-Length twice, or beside Transfer-Encoding); "
     "the connection is closed"},
    {HttpProblem::OutcomeUnknown, 409, "outcome-unknown", "Conflict",
     "上次运行在发卡器写卡时中断，卡片是否写好不明：请检查卡片%s，不要再用此 Idempotency-Key",
     "The last run stopped while the encoder wrote the card: whether it was written is not "
     "known. Check the card%s; do not use this Idempotency-Key again"},
    {HttpProblem::TokensUnreadable, 503, "tokens-unreadable", "Service Unavailable",
     "令牌文件无法读取，请通知管理员", "The token file does not read; tell the administrator"},
    {HttpProblem::CrossOrigin, 403, "cross-origin", "Forbidden", "不接受其他网站页面提交的登录",
     "A login posted from another site's page is not taken"},
};

const Texts& Of(HttpProblem problem) {
    for (const Texts& t : All)
        if (t.Problem == problem)
            return t;
    return All[0];
}

std::string Fill(std::string_view text, const std::string& subject) {
    std::string out(text);
    if (const std::size_t at = out.find("%s"); at != std::string::npos)
        out.replace(at, 2, subject);
    return out;
}

} // namespace

HttpLanguage ChooseHttpLanguage(std::string_view acceptLanguage, HttpLanguage fallback) {
    double best = 0;
    HttpLanguage chosen = fallback;
    while (!acceptLanguage.empty()) {
        const std::size_t comma = acceptLanguage.find(',');
        std::string_view item = Trim(acceptLanguage.substr(0, comma));
        acceptLanguage =
            comma == std::string_view::npos ? std::string_view() : acceptLanguage.substr(comma + 1);
        double weight = 1;
        if (const std::size_t semi = item.find(';'); semi != std::string_view::npos) {
            const std::string_view parameter = Trim(item.substr(semi + 1));
            item = Trim(item.substr(0, semi));
            if (parameter.starts_with("q="))
                weight = std::strtod(std::string(parameter.substr(2)).c_str(), nullptr);
        }
        const std::string_view primary = item.substr(0, item.find('-'));
        std::optional<HttpLanguage> language;
        if (primary == "zh" || primary == "ZH" || primary == "Zh")
            language = HttpLanguage::Chinese;
        else if (primary == "en" || primary == "EN" || primary == "En")
            language = HttpLanguage::English;
        if (language && weight > best) {
            best = weight;
            chosen = *language;
        }
    }
    return chosen;
}

int HttpProblemStatus(HttpProblem problem) {
    return Of(problem).Status;
}

std::string HttpProblemBody(HttpProblem problem, HttpLanguage language,
                            const std::string& subject) {
    const Texts& t = Of(problem);
    const nlohmann::json body = {
        {"type", std::string(TypeBase) + t.Type},
        {"title", t.Title},
        {"status", t.Status},
        {"detail", Fill(language == HttpLanguage::Chinese ? t.Chinese : t.English, subject)},
    };
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace keyvane
