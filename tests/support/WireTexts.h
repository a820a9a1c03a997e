#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Requests and replies as the PMS and the server put them on the wire.
namespace keyvane::test {

// `text` followed by the zero byte that ends a request or a reply.
std::string WithZero(std::string text);

// The reply text of the wire format (without its zero byte).
std::string ReplyText(const std::string& code, const std::string& message, std::int64_t cardNo);
std::string ReadOkReply(std::int64_t cardNo);
std::string IssueOkReply(std::int64_t cardNo);
std::string IssueFailedReply();
std::string EraseOkReply();

// An IssueCard request whose children at positions 0 to 10 hold `values`
// (as many as given), with `prolog` (an XML declaration, a DOCTYPE) before it.
std::string IssueXml(const std::vector<std::string>& values, const std::string& prolog = "");
// Positions 0 to 10 of a valid first card for room 0208 in building 00, floor 02.
std::vector<std::string> IssueValues();

// The text between the first `open` and the next `close` of `text` (a
// reply's <CardNo>, say); empty when `open` is not there.
std::string Between(const std::string& text, const std::string& open, const std::string& close);

} // namespace keyvane::test
