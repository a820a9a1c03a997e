#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace keyvane {

class SettingsDeclaration;

// The system settings in Option.ini. Connection threads read the number and
// flag fields while a dialog on the main thread may change them, so those
// are atomic; Password is touched on the main thread only.
class TSysOption {
  public:
    explicit TSysOption(std::string fileName) : FileName(std::move(fileName)) {}

    void Load();
    // Throws IniWriteError ("Unable to write to " + path) at the first key
    // that cannot be written; the keys before it are saved.
    void Save();

    std::atomic<std::int32_t> DoorlockPortNo{0};
    // The DoorlockPortNo text when the key is there but is not a number:
    // the server refuses it rather than serve on the default.
    std::optional<std::string> UnreadDoorlockPortNo;
    std::atomic<bool> UseNativeDoorlockDb{false};
    std::atomic<bool> SaveDoorlockRecord{false};
    std::atomic<std::int32_t> PolicePortNo{0};
    std::atomic<std::int32_t> MemberPortNo{0};
    std::atomic<std::int32_t> ScanPortNo{0};
    const std::string FileName;
    std::string Password;
    std::atomic<std::int32_t> DelayMinutes{0};
    std::atomic<std::int32_t> DelayMinutes2{0};
    // How long a client may take to send its whole request (the default
    // also before Load).
    static constexpr std::int32_t DefaultRequestTimeoutMs = 30000;
    std::atomic<std::int32_t> RequestTimeoutMs{DefaultRequestTimeoutMs};
    // Comma-separated IPv4 addresses or CIDR ranges, or "*" for every
    // address; empty serves this computer alone (loopback).
    std::string AllowedClients;
    // The one address the door-lock port binds (IPv4 or IPv6); empty:
    // every IPv4 address.
    std::string ListenAddress;
    // PEM files: with the certificate and its key the port speaks TLS only;
    // with the client CA every client must present a certificate it signed.
    // Relative paths are the home directory's (beside Option.ini).
    std::string TlsCertificateFile, TlsKeyFile, TlsClientCaFile;

    // Free space that the log leaves for the record store, in MiB; unset:
    // the smaller of 256 MiB and 5 % of the file system.
    std::optional<std::int64_t> LogReserveMiB;
    // Day logs, and the guests' names in the issue records, older than this
    // many days are removed; 0 keeps them.
    std::int32_t RetentionDays = 0;
    static constexpr std::int64_t MaxLogReserveMiB = 1 << 30;
    static constexpr std::int32_t MaxRetentionDays = 36600;

    // What AllowedClients holds when Option.ini is there but cannot be read:
    // an entry that allows nobody and says why.
    static constexpr const char* UnreadableAllowedClients = "(Option.ini unreadable)";

    // The [SysOption] section's keys and defaults (the time shifts and
    // record switches are [DoorlockOption]'s).
    static const SettingsDeclaration& Section();
};

} // namespace keyvane
