#include "http/HttpRefusalLog.h"

#include "common/Clock.h"
#include "log/LogFile.h"

namespace keyvane {
namespace {

// The kind leads the key: an address refused both ways has two lines.
constexpr char AddressKind = 'a';
constexpr char TokenKind = 't';

} // namespace

HttpRefusalLog::HttpRefusalLog(TLogFile& log, const Clock& clock) : log_(log), clock_(clock) {}

HttpRefusalLog::~HttpRefusalLog() {
    for (const LineThrottle::Held& held : lines_.TakeAll())
        Write(held.Key, held.Lines);
}

void HttpRefusalLog::Refused(Kind kind, const std::string& address) {
    const std::string key = (kind == Kind::Address ? AddressKind : TokenKind) + address;
    if (const auto verdict = lines_.Pass(key, clock_.Steady()); verdict.Say)
        Write(key, verdict.HeldBefore);
}

void HttpRefusalLog::Write(const std::string& key, std::uint64_t unlogged) {
    const std::string address = key.substr(1);
    std::string line = key.front() == AddressKind ? "HTTP 拒绝未授权的客户端连接: " + address
                                                  : "HTTP 拒绝无效令牌的请求: " + address;
    if (unlogged > 0)
        line += "（此前一分钟内另有 " + std::to_string(unlogged) + " 次）";
    log_.WriteLog(line);
}

} // namespace keyvane
