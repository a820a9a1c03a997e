#pragma once

#include "log/LineThrottle.h"

#include <string>

namespace keyvane {

class Clock;
class TLogFile;

// The API's refusals in the log, as the XML port keeps its own: a line per
// address and kind at most once a minute, with the count of those in
// between, so that a client knocking all day cannot flood the log.
class HttpRefusalLog {
  public:
    enum class Kind {
        Address, // not let in by AllowedClients
        Token,   // no token, or one that is none of the file's
    };

    HttpRefusalLog(TLogFile& log, const Clock& clock);
    // What was held back is said as the API goes.
    ~HttpRefusalLog();
    HttpRefusalLog(const HttpRefusalLog&) = delete;
    HttpRefusalLog& operator=(const HttpRefusalLog&) = delete;

    void Refused(Kind kind, const std::string& address);

  private:
    void Write(const std::string& key, std::uint64_t unlogged);

    TLogFile& log_;
    const Clock& clock_;
    LineThrottle lines_{{std::chrono::minutes(1)}, 4096};
};

} // namespace keyvane
