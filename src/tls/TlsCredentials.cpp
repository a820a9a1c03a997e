/*
 * Builds one read-only TlsCredentials from PEM file paths. It allocates GnuTLS certificate
 * credentials, loads the certificate and key pair if one is given, and adds the CA trust list if
 * one is given. It then attaches the standard DH groups and parses the shared priority string. Any
 * failure throws TlsError naming the setting and the file; the half-built Native is freed by its
 * handles as the exception unwinds. The two flags handed to the constructor are what sessions
 * later check: a certificate is present, and peers are verified.
 */
#include "tls/TlsCredentials.h"

#include "tls/TlsError.h"
#include "tls/TlsPriority.h"
#include "tls/gnutls/CredentialsNative.h"

namespace keyvane {
namespace {

// Builds messages such as "The <setting> <path> cannot be used: <why>.", with the setting's name
// taken from `settings`.
[[noreturn]] void Refuse(const std::string& setting, const std::string& path,
                         const std::string& why) {
    throw TlsError("The " + setting + " " + path + " cannot be used: " + why + ".");
}

} // namespace

TlsCredentials::TlsCredentials(std::unique_ptr<Native> native, bool certificate, bool peers)
    : native_(std::move(native)), hasCertificate_(certificate), verifiesPeers_(peers) {}

TlsCredentials::~TlsCredentials() = default;

std::shared_ptr<const TlsCredentials> TlsCredentials::Load(const TlsFiles& files,
                                                           const TlsFiles& settings) {
    auto native = std::make_unique<Native>();
    if (const int e = gnutls_certificate_allocate_credentials(native->Certificates.Out()); e < 0)
        throw TlsError(std::string("TLS credentials cannot be made: ") + gnutls_strerror(e));
    // Exactly one of the pair is set. Example: Certificate set and Key empty gives keyMissing
    // true, so the message names the certificate's setting and file and asks for the key's setting
    // beside it.
    if (files.Certificate.empty() != files.Key.empty()) {
        const bool keyMissing = files.Key.empty();
        Refuse(keyMissing ? settings.Certificate : settings.Key,
               keyMissing ? files.Certificate : files.Key,
               "it needs " + (keyMissing ? settings.Key : settings.Certificate) + " beside it");
    }
    if (!files.Certificate.empty()) {
        // Read before the pair, so that the message names the file at fault.
        GnutlsDatum certificate;
        if (const int e = gnutls_load_file(files.Certificate.c_str(), certificate.Out()); e < 0)
            Refuse(settings.Certificate, files.Certificate, gnutls_strerror(e));
        GnutlsDatum key;
        if (const int e = gnutls_load_file(files.Key.c_str(), key.Out()); e < 0)
            Refuse(settings.Key, files.Key, gnutls_strerror(e));
        // Both files are in memory by now, so this call fails only on their content, not on
        // reading.
        const int e =
            gnutls_certificate_set_x509_key_mem2(native->Certificates.Get(), &certificate.Get(),
                                                 &key.Get(), GNUTLS_X509_FMT_PEM, nullptr, 0);
        // The mismatch is picked out before the general failure so that the message blames the key
        // file alone.
        if (e == GNUTLS_E_CERTIFICATE_KEY_MISMATCH)
            Refuse(settings.Key, files.Key,
                   "it is not the key of the certificate in " + files.Certificate);
        if (e < 0)
            Refuse(settings.Certificate + " and " + settings.Key,
                   files.Certificate + ", " + files.Key,
                   std::string("they are not a PEM certificate and its key (") +
                       gnutls_strerror(e) + ")");
    }
    if (!files.Ca.empty()) {
        // A non-negative result is the number of certificates added. Zero means the file was read
        // but held no certificate.
        const int n = gnutls_certificate_set_x509_trust_file(native->Certificates.Get(),
                                                             files.Ca.c_str(), GNUTLS_X509_FMT_PEM);
        if (n < 0)
            Refuse(settings.Ca, files.Ca, gnutls_strerror(n));
        if (n == 0)
            Refuse(settings.Ca, files.Ca, "it holds no PEM certificate");
    }
    // The ephemeral Diffie-Hellman groups of RFC 7919 for DHE-RSA.
    gnutls_certificate_set_known_dh_params(native->Certificates.Get(), GNUTLS_SEC_PARAM_MEDIUM);
    const char* error = nullptr;
    // On a parse failure `error` points at the place in the priority string where reading stopped;
    // it may be null, hence the fallback.
    if (const int e = gnutls_priority_init(native->Priority.Out(), TlsPriority(), &error); e < 0)
        throw TlsError(std::string("The TLS priority setting does not read at '") +
                       (error ? error : "") + "': " + gnutls_strerror(e));
    // The constructor is private, so std::make_shared cannot reach it and the object is built with
    // new.
    return std::shared_ptr<const TlsCredentials>(
        new TlsCredentials(std::move(native), !files.Certificate.empty(), !files.Ca.empty()));
}

} // namespace keyvane
