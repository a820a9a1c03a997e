#pragma once

#include "common/DateTime.h"

#include <string>

namespace keyvane {

// The FIAS link's state as the window shows it: a word (已连接, 未连接,
// 等待PMS), whether the link is up, since when it has been in that state,
// and how many times in a row it has failed to connect since it was last up.
struct LinkStanding {
    std::string State;
    bool Up = false;
    TDateTime Since = 0;
    int FailedTries = 0;
};

// Where the server's start and stop lines go: the main window's memo, or the
// daemon's standard output. Called on the thread that starts or stops the
// server, never from a connection thread; the FIAS link's lines come from
// the link's own thread, so a window's sink takes them over to its own.
class MessageSink {
  public:
    virtual ~MessageSink();
    virtual void AddLine(const std::string& line) = 0;
    // The FIAS link's state, from the link's thread, each time it or its
    // count of failed tries changes; a sink with no place for it lets it go.
    virtual void LinkState(const LinkStanding& standing);
};

} // namespace keyvane
