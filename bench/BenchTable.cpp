/*
 * Prints the benchmark's Markdown tables in fixed-width columns; TableHead prints a header row and
 * then a dashed rule, each of whose widths is one of Row's columns plus its two padding spaces,
 * and Figure and Ratio turn numbers into the cells' text.
 */
#include "BenchTable.h"

#include <cstdio>

namespace keyvane::bench {

void Row(const std::string& what, const std::string& left, const std::string& right,
         const std::string& ratio, const std::string& target) {
    std::printf("| %-44s | %12s | %12s | %8s | %-22s |\n", what.c_str(), left.c_str(),
                right.c_str(), ratio.c_str(), target.c_str());
}

void TableHead(const std::string& what, const std::string& left, const std::string& right) {
    Row(what, left, right, "ratio", "target");
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(14, '-').c_str(),
                std::string(14, '-').c_str(), std::string(10, '-').c_str(),
                std::string(24, '-').c_str());
}

std::string Figure(double value, const char* unit) {
    char text[64];
    // Three significant digits below 100, whole numbers from 100 on: 12.345 gives "12.3", 0.01234
    // gives "0.0123", 123.4 gives "123".
    std::snprintf(text, sizeof text, value >= 100 ? "%.0f%s" : "%.3g%s", value, unit);
    return text;
}

std::string Ratio(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

} // namespace keyvane::bench
