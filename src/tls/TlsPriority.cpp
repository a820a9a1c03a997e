#include "tls/TlsPriority.h"

namespace keyvane {

const char* TlsPriority() {
    // Without any MAC but AEAD no CBC suite is left; the key exchanges
    // listed are the ephemeral ones.
    return "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:"
           "-CIPHER-ALL:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-GCM:"
           "-MAC-ALL:+AEAD:"
           "-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:+DHE-RSA";
}

} // namespace keyvane
