#pragma once

#include "common/DateTime.h"

#include <chrono>
#include <string>

namespace keyvane {

class MessageSink;

// A way in as the status shows it.
struct WayState {
    std::string Name;        // "xml", "fias", "http"
    bool Running = false;    // started and taking requests
    std::string State;       // the way's own word for where it is ("connected", "listening")
    TDateTime Since = 0;     // local, when it entered that state
    std::string Transport;   // "plain" or "tls"
    std::string KnownBy;     // how clients are known: "none", "address", "certificate", "token"
    std::string BindAddress; // where it listens or connects to
    // Open to strangers: plain beyond this computer, or to every address.
    bool Warning = false;
};

// One way into the desk (the XML port, the FIAS link, the HTTP API): the
// runtime keeps a list of them and starts, stops and asks each the same
// way, so that a new way is one more entry in that list. Start and the
// stop's halves are called on the thread that runs start-up and shutdown.
class WayIn {
  public:
    virtual ~WayIn();

    virtual std::string Name() const = 0;
    // Takes requests from now on and writes its start line to the sink and
    // the log; throws when it cannot, saying why.
    virtual void Start(MessageSink& sink) = 0;
    // Takes no new request from now on (the requests that come are refused
    // in the way's own words); returns at once. Every way gets this before
    // any is waited for, so that all stop taking requests together.
    virtual void BeginStop(std::chrono::steady_clock::time_point deadline) = 0;
    // Waits until `deadline` for the requests it took; false when one has
    // not ended (stuck in this desk's encoder). Writes its stop line.
    virtual bool FinishStop(MessageSink& sink, std::chrono::steady_clock::time_point deadline) = 0;
    // After a FinishStop that returned false: whether they have ended
    // within `wait`.
    virtual bool WaitForRequests(std::chrono::milliseconds wait) = 0;
    // From any thread.
    virtual WayState State() const = 0;
};

} // namespace keyvane
