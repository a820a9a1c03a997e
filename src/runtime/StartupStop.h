#pragma once

#include "common/WakeEvent.h"
#include "xml/DoorlockServer.h"

#include <chrono>
#include <string>
#include <thread>

namespace keyvane {

// A stop asked for while start-up runs. Start-up may wait on the encoder
// (its Open, a Wine host coming up) for as long as the encoder takes; a stop
// then gets what it gets while serving: what is in the encoder is waited for
// up to the stop wait, and should start-up not have ended by then, the
// program ends with status 1 and one line on standard error saying why.
class StartupStop {
  public:
    // `stopAsked` becomes readable once a stop has been asked for; it is
    // only watched, never read. `prefix` goes before the line.
    StartupStop(int stopAsked, std::string prefix,
                std::chrono::milliseconds wait = DoorlockServer::DefaultStopWait);
    // Start-up has ended.
    ~StartupStop();
    StartupStop(const StartupStop&) = delete;
    StartupStop& operator=(const StartupStop&) = delete;

    // Whether a stop has been asked for: start-up ended in time, and the
    // program is to end in order without serving.
    bool StopAsked() const;

    // The line, after the prefix.
    static std::string GiveUpText(std::chrono::milliseconds wait);

  private:
    void Watch(std::chrono::milliseconds wait);

    const int stopAsked_;
    const std::string prefix_;
    WakeEvent ended_; // raised when start-up has ended
    std::thread watcher_;
};

} // namespace keyvane
