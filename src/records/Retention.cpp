/*
 * Runs one retention round at start and then one every Every period on its own thread. Each round
 * deletes old day logs beside the log file and has the record manager forget guest names. The stop
 * event both cuts the wait short and serves as the cancel descriptor for ForgetGuests. The
 * destructor raises it and joins the thread.
 */
#include "records/Retention.h"

#include "common/FdWait.h"
#include "common/WakeEvent.h"
#include "log/DayLogs.h"
#include "log/LogFile.h"
#include "records/DoorlockRecordManager.h"

#include <poll.h>

namespace keyvane {

Retention::Retention(std::int32_t days, TLogFile& log, TDoorlockRecordManager& records,
                     const Clock& clock)
    : days_(days), log_(log), records_(records), clock_(clock),
      stop_(std::make_unique<WakeEvent>()) {
    // With no keeping period there is no thread, so the destructor has nothing to join.
    if (days_ <= 0)
        return;
    // do-while: the first round runs at once, and the loop ends when AwaitFd reports the stop
    // event.
    thread_ = std::thread([this] {
        do
            RunOnce();
        while (!AwaitFd(stop_->Fd(), POLLIN, Deadline(std::chrono::milliseconds(Every))));
    });
}

Retention::~Retention() {
    // Raised before the join, so a thread that is waiting or forgetting wakes up instead of
    // finishing its round.
    stop_->Raise();
    if (thread_.joinable())
        thread_.join();
}

void Retention::RunOnce() {
    if (days_ <= 0)
        return;
    // TDateTime counts days, so 30 days back from now is Now() - 30.
    const TDateTime before = clock_.Now() - days_;
    // Keeps the trailing slash of the log's directory, or uses "." when the log name has none.
    const std::size_t slash = log_.FileName.rfind('/');
    const std::string directory =
        slash == std::string::npos ? "." : log_.FileName.substr(0, slash + 1);
    for (const std::string& name : DeleteDayLogsBefore(directory, before, log_.FileName))
        log_.WriteLog("已删除超过保留期的日志文件: " + name);
    records_.ForgetGuests(before, stop_->Fd());
}

} // namespace keyvane
