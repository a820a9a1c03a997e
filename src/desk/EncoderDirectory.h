#pragma once

#include "common/HostPort.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace keyvane {

class SettingsDeclaration;

// An encoder setting (EncoderId, RemoteEncoders under [FiasOption]) that does
// not read. It stops start-up; the message names the setting and the file,
// and Key and Value let a window say so in its own words.
class EncoderSettingsError : public std::runtime_error {
  public:
    EncoderSettingsError(const std::string& message, std::string key, std::string value)
        : std::runtime_error(message), Key(std::move(key)), Value(std::move(value)) {}
    std::string Key;
    std::string Value; // as written, control bytes shown
};

// Where an encoder stands: this desk's, another desk's, or none known.
struct EncoderRoute {
    enum class Where { Local, Remote, Unknown };
    Where At = Where::Unknown;
    std::int32_t Id = 0;
    HostPort Desk;        // Remote: that desk's port for orders
    std::string DeskName; // Remote, from the desks' registry; empty when the settings name it
    // Remote, from the registry: it registered lately enough to be asked.
    bool Seen = true;
    // Unknown while the desks' registry is followed: the desk of this
    // encoder may not have started yet.
    bool NotRegistered = false;
};

// The encoders a desk can serve: its own (EncoderId), those of other desks
// that the settings name (RemoteEncoders), and, with several desks on one
// shared store, those of the desks' registry. The settings come first: a
// registry entry never moves an encoder they name.
class EncoderDirectory {
  public:
    // A registered desk of an encoder the settings do not name.
    struct RegisteredDesk {
        std::string Name;
        HostPort Address;
        bool Seen = true;
    };
    using Registry = std::function<std::optional<RegisteredDesk>(std::int32_t encoderId)>;

    EncoderDirectory(std::int32_t localId = 1, std::map<std::int32_t, HostPort> remote = {})
        : localId_(localId), remote_(std::move(remote)) {}

    // EncoderId (this desk's, default 1) and RemoteEncoders ("2=host:port,
    // ..."), under [FiasOption] beside the link's own keys, whether or not
    // there is a link: the HTTP API routes by them too. Throws
    // EncoderSettingsError.
    static EncoderDirectory Load(const std::string& iniPath);
    // Those two keys, for the start-up check of the file's shape.
    static const SettingsDeclaration& Section();

    // Before any order is routed; the registry outlives the directory's use.
    void RouteByRegistry(Registry registry) { registry_ = std::move(registry); }

    EncoderRoute Find(std::int32_t id) const;
    // An encoder as a request names it: decimal digits ("2" and "02" are
    // the same encoder); Unknown for anything else.
    EncoderRoute Find(std::string_view number) const;

    std::int32_t LocalId() const { return localId_; }
    // The encoders the settings name at other desks.
    const std::map<std::int32_t, HostPort>& Remote() const { return remote_; }

  private:
    std::int32_t localId_;
    std::map<std::int32_t, HostPort> remote_;
    Registry registry_;
};

} // namespace keyvane
