/*
 * Reads this desk's encoder number and other desks' encoders from [FiasOption], and answers where
 * an encoder is served. Load reads the keys through a strict settings section and throws on the
 * first problem. Find checks, in order, this desk's own id, the settings' remote map, then the
 * optional registry callback. An id none of them knows comes back Unknown, marked NotRegistered
 * only when a registry was asked.
 */
#include "desk/EncoderDirectory.h"

#include "common/TextConvert.h"
#include "settings/IniFile.h"
#include "settings/SettingsSection.h"

#include <cstdint>

namespace keyvane {
namespace {

// What the section's two keys fill.
struct EncoderKeys {
    // Used when the key is absent.
    std::int32_t EncoderId = 1;
    std::map<std::int32_t, HostPort> RemoteEncoders;
};

// "KC=host:port, …": none of them this desk's EncoderId (read before), none twice.
std::string ReadRemoteEncoders(std::string_view text, EncoderKeys& keys) {
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view entry = Trim(text.substr(0, comma));
        const std::size_t eq = entry.find('=');
        // With no '=', the whole entry is read as the id, and the missing host then fails the
        // check below.
        const auto id = ReadDecimalIn(Trim(entry.substr(0, eq)), 0, INT32_MAX);
        const auto desk =
            eq == std::string_view::npos ? std::nullopt : ReadHostPort(Trim(entry.substr(eq + 1)));
        if (!id || !desk)
            return "each entry is encoder=host:port, entries separated by commas";
        if (*id == keys.EncoderId)
            return "encoder " + std::to_string(*id) + " is this desk's EncoderId";
        // emplace returns false for an id already present, which catches a repeat without a
        // separate lookup.
        if (!keys.RemoteEncoders.emplace(static_cast<std::int32_t>(*id), *desk).second)
            return "encoder " + std::to_string(*id) + " is named twice";
        if (comma == std::string_view::npos)
            return {};
        text.remove_prefix(comma + 1);
    }
}

using Keys = SettingsSection<EncoderKeys>;

// Built once on first use and shared by Load and Section.
const Keys& Declared() {
    static const Keys section("FiasOption", SettingsStyle::Strict,
                              {
                                  Keys::Number("EncoderId", &EncoderKeys::EncoderId, {0, INT32_MAX},
                                               "an encoder is a number from 0 to 2147483647"),
                                  Keys::Custom("RemoteEncoders", ReadRemoteEncoders),
                              });
    return section;
}

} // namespace

EncoderDirectory EncoderDirectory::Load(const std::string& iniPath) {
    EncoderKeys keys;
    const std::vector<SettingsProblem> problems = Declared().ReadInto(IniFile(iniPath), keys);
    // Only the first problem is reported, even when several keys fail.
    if (!problems.empty())
        throw EncoderSettingsError(problems.front().Message, problems.front().Key,
                                   problems.front().Value);
    return EncoderDirectory(keys.EncoderId, std::move(keys.RemoteEncoders));
}

const SettingsDeclaration& EncoderDirectory::Section() {
    return Declared();
}

EncoderRoute EncoderDirectory::Find(std::int32_t id) const {
    EncoderRoute route;
    route.Id = id;
    // The local id is checked first, then the settings' map, so a registry entry can never
    // redirect an encoder the settings name.
    if (id == localId_) {
        route.At = EncoderRoute::Where::Local;
    } else if (const auto it = remote_.find(id); it != remote_.end()) {
        route.At = EncoderRoute::Where::Remote;
        route.Desk = it->second;
    } else if (registry_) {
        if (const auto desk = registry_(id)) {
            route.At = EncoderRoute::Where::Remote;
            route.Desk = desk->Address;
            route.DeskName = desk->Name;
            route.Seen = desk->Seen;
        } else {
            route.NotRegistered = true;
        }
    }
    return route;
}

EncoderRoute EncoderDirectory::Find(std::string_view number) const {
    const auto id = ReadDecimal(Trim(number));
    // Text that is not decimal, or is beyond INT32_MAX, is not narrowed; it gives a default
    // Unknown route.
    if (!id || *id > INT32_MAX)
        return EncoderRoute{};
    return Find(static_cast<std::int32_t>(*id));
}

} // namespace keyvane
