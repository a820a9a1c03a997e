/*
 * Makes certificates with GnuTLS: a self-signed CA and desk certificates signed by it, each with a
 * fresh ECDSA P-256 key. Both entry points first check their inputs and refuse output files that
 * exist, then build the parts every certificate shares in NewCertificate, add their own
 * constraints and usages, sign with SHA-256, and hand the result to Write. Write exports both as
 * PEM and creates the key file before the certificate file, removing the key if the certificate
 * cannot be written, so a failure leaves neither file behind. Every GnuTLS failure becomes a
 * TlsError through Check.
 */
#include "tls/CertificateMaker.h"

#include "common/FdWait.h"
#include "tls/TlsError.h"
#include "tls/gnutls/GnutlsHandle.h"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace keyvane::CertificateMaker {
namespace {

using Certificate = GnutlsHandle<gnutls_x509_crt_t, gnutls_x509_crt_deinit>;
using PrivateKey = GnutlsHandle<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit>;

// A certificate taken as valid from a little before now: a peer whose clock
// runs behind still takes it.
constexpr std::time_t ClockSlack = 3600;

// GnuTLS reports failure with negative codes; zero and positive values pass.
void Check(int e, const char* what) {
    if (e < 0)
        throw TlsError(std::string("The certificate cannot be made (") + what +
                       "): " + gnutls_strerror(e));
}

// A name is 1 to 64 characters, each an ASCII letter or digit, '-', '.' or '_'; the cast keeps
// bytes above 127 from reaching isalnum as negative values.
bool IsName(const std::string& name) {
    if (name.empty() || name.size() > 64)
        return false;
    for (const char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_')
            return false;
    return true;
}

void RefuseDays(int days) {
    if (days < 1 || days > 36525)
        throw TlsError("A certificate's validity is 1 to 36525 days, not " + std::to_string(days) +
                       ".");
}

// Both files are made new, or neither is written.
void RefuseExisting(const CertificatePaths& out) {
    // lstat, so a symbolic link counts as existing even when it points nowhere.
    for (const std::string* path : {&out.Certificate, &out.Key}) {
        struct stat st {};
        if (path->empty())
            throw TlsError("A certificate and its key need a file each.");
        if (::lstat(path->c_str(), &st) == 0)
            throw TlsError("The file " + *path + " exists already; it is not written over.");
    }
}

void WriteNew(const std::string& path, const gnutls_datum_t& data, mode_t mode) {
    // O_EXCL and O_NOFOLLOW make the open fail on any file or link already there, rather than
    // writing through it.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd.Valid())
        throw TlsError("The file " + path + " cannot be made: " + std::strerror(errno) + ".");
    // The mode asked for, whatever the umask let through.
    ::fchmod(fd.Get(), mode);
    const auto* bytes = reinterpret_cast<const char*>(data.data);
    std::size_t left = data.size;
    // Loops because write may store fewer bytes than asked; EINTR retries, and any other failure,
    // or a write of zero bytes, removes the partial file.
    while (left > 0) {
        const ssize_t n = ::write(fd.Get(), bytes, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = errno;
            ::unlink(path.c_str());
            throw TlsError("The file " + path + " cannot be written: " + std::strerror(error) +
                           ".");
        }
        bytes += n;
        left -= static_cast<std::size_t>(n);
    }
    // Synced before returning, so a file that is reported made is on disk.
    if (::fsync(fd.Get()) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        throw TlsError("The file " + path + " cannot be written: " + std::strerror(error) + ".");
    }
}

// ECDSA on the P-256 curve, with the size given in bits derived from the curve.
PrivateKey NewKey() {
    PrivateKey key;
    Check(gnutls_x509_privkey_init(key.Out()), "key");
    Check(gnutls_x509_privkey_generate(key.Get(), GNUTLS_PK_ECDSA,
                                       GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "key");
    return key;
}

// The parts every certificate here shares: version, serial, validity,
// common name, key and key identifier.
Certificate NewCertificate(const std::string& commonName, const PrivateKey& key, int days) {
    Certificate crt;
    Check(gnutls_x509_crt_init(crt.Out()), "certificate");
    Check(gnutls_x509_crt_set_version(crt.Get(), 3), "version");
    // 16 random bytes; clearing the top bit keeps the DER integer positive, and setting the low
    // bit of the first byte keeps that byte nonzero so no byte is stripped, e.g. a first byte of
    // 0x80 becomes 0x01.
    unsigned char serial[16];
    Check(gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial), "serial");
    serial[0] &= 0x7F; // a positive number
    serial[0] |= 0x01; // of the full length
    Check(gnutls_x509_crt_set_serial(crt.Get(), serial, sizeof serial), "serial");
    // Valid from an hour before now to days×86400 seconds after it, e.g. 365 days ends 31,536,000
    // seconds from now.
    const std::time_t now = std::time(nullptr);
    Check(gnutls_x509_crt_set_activation_time(crt.Get(), now - ClockSlack), "validity");
    Check(gnutls_x509_crt_set_expiration_time(crt.Get(),
                                              now + static_cast<std::time_t>(days) * 86400),
          "validity");
    Check(gnutls_x509_crt_set_dn_by_oid(crt.Get(), GNUTLS_OID_X520_COMMON_NAME, 0,
                                        commonName.data(),
                                        static_cast<unsigned>(commonName.size())),
          "name");
    Check(gnutls_x509_crt_set_key(crt.Get(), key.Get()), "key");
    // The SHA-1 identifier of the public key becomes the subject key id, which MakeCertificate
    // later reads from the CA as the authority key id.
    unsigned char id[64];
    std::size_t idSize = sizeof id;
    Check(gnutls_x509_crt_get_key_id(crt.Get(), GNUTLS_KEYID_USE_SHA1, id, &idSize), "key id");
    Check(gnutls_x509_crt_set_subject_key_id(crt.Get(), id, idSize), "key id");
    return crt;
}

void Write(const Certificate& crt, const PrivateKey& key, const CertificatePaths& out) {
    GnutlsDatum certificateText, keyText;
    // The key is exported as unencrypted PKCS#8, since no password is given.
    Check(gnutls_x509_crt_export2(crt.Get(), GNUTLS_X509_FMT_PEM, certificateText.Out()), "export");
    Check(gnutls_x509_privkey_export2_pkcs8(key.Get(), GNUTLS_X509_FMT_PEM, nullptr,
                                            GNUTLS_PKCS_PLAIN, keyText.Out()),
          "export");
    // Key first, readable by its owner only; the certificate follows with mode 0644.
    WriteNew(out.Key, keyText.Get(), 0600);
    try {
        WriteNew(out.Certificate, certificateText.Get(), 0644);
    } catch (...) {
        ::unlink(out.Key.c_str());
        throw;
    }
}

// The datum holds the whole file; a read failure names what was read and its path.
GnutlsDatum ReadFile(const std::string& path, const char* what) {
    GnutlsDatum data;
    if (const int e = gnutls_load_file(path.c_str(), data.Out()); e < 0)
        throw TlsError(std::string("The ") + what + " " + path +
                       " cannot be read: " + gnutls_strerror(e) + ".");
    return data;
}

} // namespace

void MakeHotelCa(const std::string& name, const CertificatePaths& out, int days) {
    // Only the length is checked here: IsName's character rule does not apply to the CA's name.
    if (name.empty() || name.size() > 64)
        throw TlsError("The CA's name is 1 to 64 characters.");
    RefuseDays(days);
    RefuseExisting(out);
    const PrivateKey key = NewKey();
    const Certificate crt = NewCertificate(name, key, days);
    // It signs the desks' certificates, and no CA below it.
    Check(gnutls_x509_crt_set_basic_constraints(crt.Get(), 1, 0), "constraints");
    Check(gnutls_x509_crt_set_key_usage(crt.Get(), GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN),
          "key usage");
    // Self-signed: the certificate is both subject and issuer, signed by its own key.
    Check(gnutls_x509_crt_sign2(crt.Get(), crt.Get(), key.Get(), GNUTLS_DIG_SHA256, 0), "sign");
    Write(crt, key, out);
}

void MakeCertificate(const CertificatePaths& ca, const std::string& name,
                     const std::vector<std::string>& hosts, const CertificatePaths& out, int days) {
    // The name is checked before any file is read, so a bad name is reported without touching the
    // CA.
    if (!IsName(name))
        throw TlsError("The name '" + name +
                       "' is not a name a certificate carries: 1 to 64 letters, digits, '-', "
                       "'.' and '_'.");
    RefuseDays(days);
    Certificate caCertificate;
    PrivateKey caKey;
    {
        const GnutlsDatum text = ReadFile(ca.Certificate, "CA certificate");
        Check(gnutls_x509_crt_init(caCertificate.Out()), "CA certificate");
        if (gnutls_x509_crt_import(caCertificate.Get(), &text.Get(), GNUTLS_X509_FMT_PEM) < 0)
            throw TlsError("The CA certificate " + ca.Certificate + " is not a PEM certificate.");
        unsigned critical = 0;
        // The call returns 1 only when the certificate has basic constraints marking it a CA.
        if (gnutls_x509_crt_get_basic_constraints(caCertificate.Get(), &critical, nullptr,
                                                  nullptr) != 1)
            throw TlsError("The certificate " + ca.Certificate + " is not a CA's.");
    }
    {
        const GnutlsDatum text = ReadFile(ca.Key, "CA key");
        Check(gnutls_x509_privkey_init(caKey.Out()), "CA key");
        if (gnutls_x509_privkey_import2(caKey.Get(), &text.Get(), GNUTLS_X509_FMT_PEM, nullptr, 0) <
            0)
            throw TlsError("The CA key " + ca.Key + " is not a PEM key without a password.");
        unsigned char certificateId[64], keyId[64];
        std::size_t certificateIdSize = sizeof certificateId, keyIdSize = sizeof keyId;
        // The SHA-256 identifiers of the certificate's public key and of the private key must
        // match, so a key from another CA is refused before anything is signed.
        Check(gnutls_x509_crt_get_key_id(caCertificate.Get(), GNUTLS_KEYID_USE_SHA256,
                                         certificateId, &certificateIdSize),
              "CA key id");
        Check(
            gnutls_x509_privkey_get_key_id(caKey.Get(), GNUTLS_KEYID_USE_SHA256, keyId, &keyIdSize),
            "CA key id");
        if (certificateIdSize != keyIdSize || std::memcmp(certificateId, keyId, keyIdSize) != 0)
            throw TlsError("The CA key " + ca.Key + " is not the key of " + ca.Certificate + ".");
    }
    // Output files are checked after the CA, so CA problems are reported first.
    RefuseExisting(out);
    const PrivateKey key = NewKey();
    const Certificate crt = NewCertificate(name, key, days);
    // An end certificate: no CA, and no path length.
    Check(gnutls_x509_crt_set_basic_constraints(crt.Get(), 0, -1), "constraints");
    Check(gnutls_x509_crt_set_key_usage(crt.Get(), GNUTLS_KEY_DIGITAL_SIGNATURE), "key usage");
    // Both purposes, so the certificate serves a desk as TLS server and as client.
    Check(gnutls_x509_crt_set_key_purpose_oid(crt.Get(), GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose");
    Check(gnutls_x509_crt_set_key_purpose_oid(crt.Get(), GNUTLS_KP_TLS_WWW_CLIENT, 0), "purpose");
    // The name always comes first among the alternative names, followed by the hosts in their
    // given order.
    std::vector<std::string> names = {name};
    names.insert(names.end(), hosts.begin(), hosts.end());
    for (const std::string& host : names) {
        unsigned char address[16];
        if (::inet_pton(AF_INET, host.c_str(), address) == 1) {
            Check(gnutls_x509_crt_set_subject_alt_name(crt.Get(), GNUTLS_SAN_IPADDRESS, address, 4,
                                                       GNUTLS_FSAN_APPEND),
                  "names");
        } else if (::inet_pton(AF_INET6, host.c_str(), address) == 1) {
            Check(gnutls_x509_crt_set_subject_alt_name(crt.Get(), GNUTLS_SAN_IPADDRESS, address, 16,
                                                       GNUTLS_FSAN_APPEND),
                  "names");
        } else if (IsName(host)) {
            Check(gnutls_x509_crt_set_subject_alt_name(crt.Get(), GNUTLS_SAN_DNSNAME, host.data(),
                                                       static_cast<unsigned>(host.size()),
                                                       GNUTLS_FSAN_APPEND),
                  "names");
        } else {
            throw TlsError("The host '" + host + "' is neither a name nor an address.");
        }
    }
    unsigned char id[64];
    std::size_t idSize = sizeof id;
    // Taken from the CA's subject key id, so a CA certificate without one makes Check throw.
    Check(gnutls_x509_crt_get_subject_key_id(caCertificate.Get(), id, &idSize, nullptr),
          "CA key id");
    Check(gnutls_x509_crt_set_authority_key_id(crt.Get(), id, idSize), "CA key id");
    // Signed by the CA key already checked against the CA certificate, and written only after
    // signing succeeds.
    Check(gnutls_x509_crt_sign2(crt.Get(), caCertificate.Get(), caKey.Get(), GNUTLS_DIG_SHA256, 0),
          "sign");
    Write(crt, key, out);
}

} // namespace keyvane::CertificateMaker
