#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace keyvane {

// The door-lock encoder settings in Option.ini, read by the device at each
// call, so a saved change applies to the next card without a restart.
class TOption {
  public:
    explicit TOption(std::string fileName) : FileName(std::move(fileName)) {}

    void Load();
    void Save(); // as TSysOption::Save

    const std::string FileName;
    std::string PortName; // main thread only
    std::atomic<std::int32_t> HotelID{0};
    std::atomic<std::int32_t> Bianhao{0};
    std::atomic<bool> LLock{false};
    std::atomic<std::int64_t> CurrentCardNo{0};
};

} // namespace keyvane
