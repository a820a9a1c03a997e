/*
 * Builds the door-lock wire texts for tests: replies with a result code, message and card number,
 * IssueCard requests from positional values, and a helper to pull a field back out of a reply.
 * Values go into the XML exactly as given, without escaping.
 */
#include "support/WireTexts.h"

#include <iterator>

namespace keyvane::test {

std::string WithZero(std::string text) {
    // The zero byte becomes part of the string's content, so size() counts it.
    text.push_back('\0');
    return text;
}

// The RequestID element is always left empty in these replies.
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
    return ReplyText("200", "注销卡成功 ", 0);
}

std::string IssueXml(const std::vector<std::string>& values, const std::string& prolog) {
    static const char* const names[] = {"RequestID", "RegisterId", "Building", "Floor",
                                        "Room",      "Guest",      "InDate",   "InTime",
                                        "OutDate",   "OutTime",    "Copy"};
    std::string xml = prolog + "<DoorRequest type=\"IssueCard\">";
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Values past the eleven named positions become Extra elements; a twelfth value "x" gives
        // <Extra>x</Extra>.
        const std::string name = i < std::size(names) ? names[i] : "Extra";
        xml += "<" + name + ">" + values[i] + "</" + name + ">";
    }
    return xml + "</DoorRequest>";
}

std::vector<std::string> IssueValues() {
    return {"",           "R0001",    "00",         "02",       "0208", "Guest",
            "2024-05-01", "14:00:00", "2030-05-03", "12:00:00", "False"};
}

std::string Between(const std::string& text, const std::string& open, const std::string& close) {
    const auto from = text.find(open);
    if (from == std::string::npos)
        return "";
    const auto start = from + open.size();
    // When `close` is missing, find returns npos and the length is huge, so substr takes the rest
    // of the text.
    return text.substr(start, text.find(close, start) - start);
}

} // namespace keyvane::test
