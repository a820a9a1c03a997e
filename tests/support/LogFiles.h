#pragma once

#include <string>
#include <vector>

// The day logs that the programs write, as a test reads them.
namespace keyvane::test {

// The log's entries without their time stamps; none when there is no file.
// An entry may span lines (the received request); a new entry starts where
// a line starts with a time stamp. Throws on text that is no entry.
std::vector<std::string> LogEntries(const std::string& logPath);

// The newest day's log file (*.LOG) in `dir`, or "" when there is none.
std::string DayLogPath(const std::string& dir);
// The day logs in `dir`, oldest first, as one text.
std::string DayLogText(const std::string& dir);

// How often `needle` occurs in `text`.
std::size_t CountOf(const std::string& text, const std::string& needle);

} // namespace keyvane::test
