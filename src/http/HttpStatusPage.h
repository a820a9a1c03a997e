#pragma once

#include "http/HttpMonitor.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <string>
#include <vector>

namespace keyvane {

// The status page for the IT person, in Chinese with English beside it:
// the status at a glance, the last operations, and today's cards by the
// hour as an inline SVG chart. It refreshes itself; it fetches nothing.
std::string HttpStatusPage(const nlohmann::json& status,
                           const std::vector<HttpMonitor::Operation>& operations,
                           const std::array<int, 24>& cardsToday);

// The form that takes a token once and keeps it in a cookie; `refused`:
// the token given was not one with the status scope.
std::string HttpLoginPage(bool refused);

// Text for HTML: & < > " ' as references.
std::string HtmlText(const std::string& text);

} // namespace keyvane
