#pragma once

#include "encoder/EncoderLibrary.h"

#include <string>

namespace keyvane {

// How the maker's Windows libraries are run, from [DoorlockOption] of
// Option.ini in `home` (read before the encoder is loaded):
// WinePrefix (default wine-prefix in `home`; a relative path counts from
// `home`), WineCallTimeoutMs (default 30000), WineLoader (default: found)
// and WineDebug (default 0: Wine's own messages are dropped).
EncoderLoadOptions ReadEncoderOptions(const std::string& home);

} // namespace keyvane
