#pragma once

#include "common/Clock.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

namespace keyvane {

class TDoorlockRecordManager;
class TLogFile;
class WakeEvent;

// The hotel's keeping period, RetentionDays: at start and then once a day,
// on a thread of its own, the day logs beside the log whose last line is
// older than that are deleted, and the issue records of stays over before
// it lose the guest's name (in the store and the desk's outbox), keeping
// card and room. 0 days keeps everything and starts nothing. A stop ends a
// round under way; what it did stays done.
class Retention {
  public:
    Retention(std::int32_t days, TLogFile& log, TDoorlockRecordManager& records,
              const Clock& clock);
    ~Retention();
    Retention(const Retention&) = delete;
    Retention& operator=(const Retention&) = delete;

    // One round now, on the calling thread: what the thread does each day.
    void RunOnce();

    static constexpr std::chrono::hours Every{24};

  private:
    const std::int32_t days_;
    TLogFile& log_;
    TDoorlockRecordManager& records_;
    const Clock& clock_;
    std::unique_ptr<WakeEvent> stop_;
    std::thread thread_;
};

} // namespace keyvane
