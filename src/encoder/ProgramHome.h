#pragma once

#include "encoder/EncoderBackend.h"

#include <string>

namespace keyvane {

// Where a program keeps its files and how it loads the encoder, decided in
// this one place for keyvaned, keyvane and guestcard.
struct ProgramHome {
    // Option.ini, the day's log, Client.db, Outbox.db and the Wine prefix:
    // an absolute path with its trailing separator; empty for guestcard,
    // which keeps no files.
    std::string Directory;
    // Where the encoder libraries and the Wine hosts stand: the program's
    // own directory, never the home.
    std::string EncoderDirectory;
    // From the home's Option.ini, read before the encoder is loaded.
    EncoderLoadOptions Encoder;

    // keyvaned: `home` as given on its command line (relative to the
    // current directory), or DefaultHomeDirectory when that is empty.
    static ProgramHome ForDaemon(const std::string& programDir, const std::string& home);
    // keyvane: its own directory when it may keep files there, else the
    // user's data folder, made when missing (std::runtime_error when it
    // cannot be).
    static ProgramHome ForDesktop(const std::string& programDir, const char* xdgDataHome,
                                  const char* userHome);
    // guestcard: no home and no settings; the Wine prefix in the user's
    // data folder.
    static ProgramHome ForGuestCard(const std::string& programDir, const char* xdgDataHome,
                                    const char* userHome);
};

// The encoder's options from [DoorlockOption] of Option.ini in `home`:
// WinePrefix (default wine-prefix in `home`; a relative path counts from
// `home`), WineCallTimeoutMs (default 30000, at least 100), WineLoader
// (default: found), WineDebug (default 0: Wine's own messages dropped) and
// WineWithoutSandbox (default 0: libraries that cannot be boxed are refused).
EncoderLoadOptions ReadEncoderOptions(const std::string& home);

} // namespace keyvane
