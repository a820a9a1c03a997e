#include "settings/DoorlockSection.h"

#include "common/TextConvert.h"
#include "settings/IniFile.h"

namespace keyvane {
namespace {

struct Range {
    std::string_view Key;
    std::int64_t Least, Most;
};

constexpr Range Ranges[] = {
    {"HotelID", 0, DoorlockSection::MaxHotelID},
    {"Bianhao", 0, DoorlockSection::MaxBianhao},
    {"DelayMinutes", -DoorlockSection::MaxDelayMinutes, DoorlockSection::MaxDelayMinutes},
    {"DelayMinutes2", -DoorlockSection::MaxDelayMinutes, DoorlockSection::MaxDelayMinutes},
};

} // namespace

DoorlockSection DoorlockSection::Read(const IniFile& ini) {
    DoorlockSection s;
    s.PortName = ini.ReadString(Name, "PortName", s.PortName);
    s.HotelID = ini.ReadInteger(Name, "HotelID", s.HotelID);
    s.Bianhao = ini.ReadInteger(Name, "Bianhao", s.Bianhao);
    s.LLock = ini.ReadBool(Name, "LLock", s.LLock);
    s.CurrentCardNo = ini.ReadInteger(NameWithCapital, "CurrentCardNo", 1);
    s.DelayMinutes = ini.ReadInteger(Name, "DelayMinutes", s.DelayMinutes);
    s.DelayMinutes2 = ini.ReadInteger(Name, "DelayMinutes2", s.DelayMinutes2);
    s.UseNativeDoorlockDb = ini.ReadBool(Name, "UseNativeDoorlockDb", s.UseNativeDoorlockDb);
    s.SaveDoorlockRecord = ini.ReadBool(Name, "SaveDoorlockRecord", s.SaveDoorlockRecord);
    s.RecordStore = ini.ReadString(Name, "RecordStore", "");
    s.WinePrefix = ini.ReadString(Name, "WinePrefix", "");
    s.WineLoader = ini.ReadString(Name, "WineLoader", "");
    if (ini.HasKey(Name, "WineCallTimeoutMs"))
        s.WineCallTimeoutMs = TryStrToInt(ini.ReadString(Name, "WineCallTimeoutMs", ""));
    s.WineDebug = ini.ReadBool(Name, "WineDebug", false);
    s.WineWithoutSandbox = ini.ReadBool(Name, "WineWithoutSandbox", false);
    return s;
}

DoorlockSection DoorlockSection::Read(const std::string& iniPath) {
    return Read(IniFile(iniPath));
}

const std::vector<std::string_view>& DoorlockSection::Keys() {
    static const std::vector<std::string_view> keys = {
        "PortName",           "HotelID",      "Bianhao",       "LLock",
        "CurrentCardNo",      "DelayMinutes", "DelayMinutes2", "UseNativeDoorlockDb",
        "SaveDoorlockRecord", "RecordStore",  "WinePrefix",    "WineLoader",
        "WineCallTimeoutMs",  "WineDebug",    "WineWithoutSandbox"};
    return keys;
}

std::string DoorlockSection::RangeProblem(std::string_view key, std::int64_t value) {
    for (const Range& r : Ranges)
        if (r.Key == key && (value < r.Least || value > r.Most))
            return std::string(key) + " is a number from " + std::to_string(r.Least) + " to " +
                   std::to_string(r.Most);
    return {};
}

std::vector<std::pair<std::string, std::string>> DoorlockSection::RangeProblems() const {
    const std::pair<std::string_view, std::int64_t> values[] = {
        {"HotelID", HotelID},
        {"Bianhao", Bianhao},
        {"DelayMinutes", DelayMinutes},
        {"DelayMinutes2", DelayMinutes2},
    };
    std::vector<std::pair<std::string, std::string>> problems;
    for (const auto& [key, value] : values)
        if (std::string rule = RangeProblem(key, value); !rule.empty())
            problems.emplace_back(std::string(key) + "=" + std::to_string(value), std::move(rule));
    return problems;
}

} // namespace keyvane
