#include "desk/EncoderDirectory.h"

#include "common/TextConvert.h"

#include <cstdint>

namespace keyvane {

EncoderRoute EncoderDirectory::Find(std::int32_t id) const {
    EncoderRoute route;
    route.Id = id;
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
    if (!id || *id > INT32_MAX)
        return EncoderRoute{};
    return Find(static_cast<std::int32_t>(*id));
}

} // namespace keyvane
