#pragma once

#include "device/BaseDoorlock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace keyvane::test {

// A door-lock device that answers as scripted, remembers what it was given
// and notices when two of its operations run at the same time.
class ScriptedDoorlock : public TBaseDoorlock {
  public:
    struct WriteCall {
        std::string RegisterId, RoomBuildingCode, RoomFloorCode, RoomNo, GuestName;
        TDateTime CheckInDate, CheckInTime, CheckOutDate, CheckOutTime;
        bool IsCopy;
    };

    // Script.
    bool WriteResult = true;
    std::int64_t WriteCardNo = 4660;
    bool ReadResult = true;
    std::int64_t ReadCardNo = 4660;
    bool EraseResult = true;
    // A failing operation still scribbles this into CardNo (0: leaves it).
    std::int64_t CardNoOnFailure = 0;
    // Every card operation fails with an error of this text (empty: none).
    std::string Throw;
    // Each operation takes this long, to widen any overlap.
    std::chrono::milliseconds WorkTime{0};
    // Operations wait inside the device until Release().
    bool Hold = false;
    // Called inside each write, as the encoder writes the card: what the
    // store holds at that moment is what a crash would leave.
    std::function<void()> OnWrite;

    bool WriteCard(const std::string& RegisterId, const std::string& RoomBuildingCode,
                   const std::string& RoomFloorCode, const std::string& RoomNo,
                   const std::string& GuestName, TDateTime CheckInDate, TDateTime CheckInTime,
                   TDateTime CheckOutDate, TDateTime CheckOutTime, bool IsCopy,
                   std::int64_t& CardNo) override {
        Busy busy(*this);
        {
            std::lock_guard lock(mutex_);
            writes_.push_back({RegisterId, RoomBuildingCode, RoomFloorCode, RoomNo, GuestName,
                               CheckInDate, CheckInTime, CheckOutDate, CheckOutTime, IsCopy});
        }
        if (OnWrite)
            OnWrite();
        ThrowIfScripted();
        return Answer(WriteResult, WriteCardNo, CardNo);
    }
    bool ReadCard(std::int64_t& CardNo) override {
        Busy busy(*this);
        ++reads_;
        ThrowIfScripted();
        return Answer(ReadResult, ReadCardNo, CardNo);
    }
    bool EraseCard() override {
        Busy busy(*this);
        ++erases_;
        ThrowIfScripted();
        return EraseResult;
    }

    std::vector<WriteCall> Writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    int Reads() const { return reads_; }
    int Erases() const { return erases_; }
    int Calls() const { return static_cast<int>(Writes().size()) + reads_ + erases_; }
    bool Overlapped() const { return overlapped_; }
    int Entered() const { return entered_; }

    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        releasedCv_.notify_all();
    }
    // Waits (bounded) until `n` operations have started.
    bool WaitEntered(int n) const {
        for (int i = 0; i < 3000 && entered_ < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return entered_ >= n;
    }

  private:
    struct Busy {
        explicit Busy(ScriptedDoorlock& d) : d_(d) {
            if (++d_.inside_ > 1)
                d_.overlapped_ = true;
            ++d_.entered_;
            if (d_.Hold) {
                std::unique_lock lock(d_.mutex_);
                d_.releasedCv_.wait(lock, [this] { return d_.released_; });
            }
            if (d_.WorkTime.count() > 0)
                std::this_thread::sleep_for(d_.WorkTime);
        }
        ~Busy() { --d_.inside_; }
        ScriptedDoorlock& d_;
    };

    void ThrowIfScripted() const {
        if (!Throw.empty())
            throw std::runtime_error(Throw);
    }

    bool Answer(bool ok, std::int64_t number, std::int64_t& CardNo) {
        if (ok)
            CardNo = number;
        else if (CardNoOnFailure != 0)
            CardNo = CardNoOnFailure;
        return ok;
    }

    mutable std::mutex mutex_;
    std::condition_variable releasedCv_;
    bool released_ = false;
    std::vector<WriteCall> writes_;
    std::atomic<int> reads_{0}, erases_{0}, inside_{0}, entered_{0};
    std::atomic<bool> overlapped_{false};
};

} // namespace keyvane::test
