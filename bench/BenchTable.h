#pragma once

#include <string>

// The benchmark's tables, in Markdown: what is measured, two sides, their
// ratio and the target.
namespace keyvane::bench {

// The head of a table and its rule.
void TableHead(const std::string& what, const std::string& left, const std::string& right);
void Row(const std::string& what, const std::string& left, const std::string& right,
         const std::string& ratio, const std::string& target);

// A figure with three significant digits (whole from 100 on) and its unit.
std::string Figure(double value, const char* unit = "");
// A ratio with two decimals.
std::string Ratio(double value);

} // namespace keyvane::bench
