/*
 * Holds the GnuTLS certificate credentials and parsed priority that every session built from one
 * TlsCredentials shares.
 */
#pragma once

#include "tls/TlsCredentials.h"
#include "tls/gnutls/GnutlsHandle.h"

#include <gnutls/gnutls.h>

namespace keyvane {

struct TlsCredentials::Native {
    GnutlsHandle<gnutls_certificate_credentials_t, gnutls_certificate_free_credentials>
        Certificates;
    GnutlsHandle<gnutls_priority_t, gnutls_priority_deinit> Priority;
};

} // namespace keyvane
