#pragma once

#include <string>

namespace keyvane {

// Where the server's start and stop lines go: the main window's memo, or the
// daemon's standard output. Called on the thread that starts or stops the
// server, never from a connection thread; the FIAS link's lines come from
// the link's own thread, so a window's sink takes them over to its own.
class MessageSink {
  public:
    virtual ~MessageSink();
    virtual void AddLine(const std::string& line) = 0;
    // The FIAS link's state in a word (已连接, 未连接, 等待PMS), from the
    // link's thread, each time it changes; a sink with no place for it
    // lets it go.
    virtual void LinkState(const std::string& state);
};

} // namespace keyvane
