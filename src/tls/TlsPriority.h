#pragma once

namespace keyvane {

// The one setting of protocol versions and suites for every TLS port and
// client of the system, in GnuTLS's priority syntax: TLS 1.2 and 1.3, AEAD
// suites only (AES-GCM, ChaCha20-Poly1305), key exchange with forward
// secrecy. No TLS 1.0 or 1.1, no CBC, no RSA key transport.
const char* TlsPriority();

} // namespace keyvane
