/*
 * Wraps a GnuTLS session over a non-blocking socket the caller owns. Server and Client build a
 * Native: Init applies the priority, the credentials and the fd, then each installs its own peer
 * checks. HandshakeStep, TryRecv and TrySend each make one attempt and report "try again" as false
 * or nullopt. Handshake, Recv, SendAll and End loop on those attempts, waiting with AwaitFd for
 * the direction Wants reports. Native keeps the credentials alive through its shared_ptr and holds
 * the storage the verification data points into. Handshake errors become TlsError with a cause and
 * a readable reason.
 */
#include "tls/TlsSession.h"

#include "tls/TlsCredentials.h"
#include "tls/TlsError.h"
#include "tls/gnutls/CredentialsNative.h"
#include "tls/gnutls/GnutlsHandle.h"

#include <gnutls/x509.h>

#include <arpa/inet.h>
#include <poll.h>

#include <cstring>
#include <vector>

namespace keyvane {
namespace {

// The peer's certificate must be for the role it plays.
constexpr const char* ServerPurpose = GNUTLS_KP_TLS_WWW_SERVER;
// Both strings are handed to GnuTLS as verification data by pointer; they are static, so they
// outlive every session.
constexpr const char* ClientPurpose = GNUTLS_KP_TLS_WWW_CLIENT;

bool IsAddressLiteral(const std::string& name) {
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

// Both codes mean the call can be repeated once the socket is ready; nothing has been lost.
bool Retry(int e) {
    return e == GNUTLS_E_AGAIN || e == GNUTLS_E_INTERRUPTED;
}

} // namespace

// Lives behind a unique_ptr, so moving a TlsSession moves only the pointer. The addresses of
// PeerName's characters and of Checks' elements, which GnuTLS keeps, therefore stay put.
struct TlsSession::Native {
    std::shared_ptr<const TlsCredentials> Credentials;
    GnutlsHandle<gnutls_session_t, gnutls_deinit> Session;
    int Fd = -1;
    // Set once the handshake succeeds; after that HandshakeStep answers true without calling
    // GnuTLS again.
    bool Done = false;
    // What the checks compare against; they must live as long as the
    // handshake.
    std::string PeerName;
    // Every push happens before gnutls_session_set_verify_cert2 takes data(). A later push could
    // reallocate and leave GnuTLS pointing at freed storage.
    std::vector<gnutls_typed_vdata_st> Checks;

    // The credentials are kept first so the GnuTLS certificate and priority objects outlive this
    // session. GNUTLS_NO_SIGNAL keeps a send on a closed socket from raising SIGPIPE.
    void Init(unsigned role, const std::shared_ptr<const TlsCredentials>& credentials, int fd) {
        Credentials = credentials;
        Fd = fd;
        if (const int e = gnutls_init(Session.Out(), role | GNUTLS_NO_SIGNAL); e < 0)
            throw TlsError(std::string("A TLS session cannot be made: ") + gnutls_strerror(e));
        const TlsCredentials::Native& handles = credentials->Handles();
        if (const int e = gnutls_priority_set(Session.Get(), handles.Priority.Get()); e < 0)
            throw TlsError(std::string("The TLS setting cannot be applied: ") + gnutls_strerror(e));
        if (const int e = gnutls_credentials_set(Session.Get(), GNUTLS_CRD_CERTIFICATE,
                                                 handles.Certificates.Get());
            e < 0)
            throw TlsError(std::string("TLS credentials cannot be applied: ") + gnutls_strerror(e));
        gnutls_transport_set_int(Session.Get(), fd);
        // Leaves the handshake without a GnuTLS timer of its own; the caller's deadline in
        // Handshake or its own poll loop bounds it.
        gnutls_handshake_set_timeout(Session.Get(), 0);
    }

    // Why the handshake failed, in the words a log line wants.
    TlsError HandshakeFailure(int e) const {
        // Transport errors and an early close count as Closed; every other fatal code counts as
        // Refused.
        const bool closed = e == GNUTLS_E_PREMATURE_TERMINATION || e == GNUTLS_E_PULL_ERROR ||
                            e == GNUTLS_E_PUSH_ERROR;
        return TlsError(Reason(e), closed ? TlsError::Cause::Closed : TlsError::Cause::Refused);
    }

    std::string Reason(int e) const {
        switch (e) {
        // Reads the verification status bits the failed check left and prints them as text. If
        // printing fails, a bare reason is given.
        case GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR: {
            const unsigned status = gnutls_session_get_verify_cert_status(Session.Get());
            GnutlsDatum text;
            if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, text.Out(),
                                                             0) == 0)
                return "its certificate was refused: " +
                       std::string(reinterpret_cast<const char*>(text.Get().data), text.Get().size);
            return "its certificate was refused";
        }
        case GNUTLS_E_NO_CERTIFICATE_FOUND:
        case GNUTLS_E_CERTIFICATE_REQUIRED:
            return "it presented no certificate";
        case GNUTLS_E_UNSUPPORTED_VERSION_PACKET:
            return "it offered no TLS version of the setting (TLS 1.2 and 1.3)";
        case GNUTLS_E_NO_CIPHER_SUITES:
        case GNUTLS_E_UNKNOWN_CIPHER_SUITE:
        case GNUTLS_E_INSUFFICIENT_SECURITY:
        case GNUTLS_E_NO_COMMON_KEY_SHARE:
        case GNUTLS_E_NO_PRIORITIES_WERE_SET:
            return "it offered no suite of the setting (AEAD only)";
        // Names the alert the peer last sent.
        case GNUTLS_E_FATAL_ALERT_RECEIVED:
            return std::string("it ended the handshake: ") +
                   gnutls_alert_get_name(gnutls_alert_get(Session.Get()));
        case GNUTLS_E_PREMATURE_TERMINATION:
        case GNUTLS_E_PULL_ERROR:
        case GNUTLS_E_PUSH_ERROR:
            return "the connection closed during the handshake";
        // Any other code gets GnuTLS's own text.
        default:
            return gnutls_strerror(e);
        }
    }
};

TlsSession::TlsSession(std::unique_ptr<Native> native) : native_(std::move(native)) {}
TlsSession::TlsSession(TlsSession&&) noexcept = default;
TlsSession& TlsSession::operator=(TlsSession&&) noexcept = default;
TlsSession::~TlsSession() = default;

// The certificate is checked before anything is allocated. Without a CA the server requests no
// client certificate at all.
TlsSession TlsSession::Server(int fd, std::shared_ptr<const TlsCredentials> credentials) {
    if (!credentials->HasCertificate())
        throw TlsError("A TLS server needs a certificate and its key.");
    auto native = std::make_unique<Native>();
    native->Init(GNUTLS_SERVER, credentials, fd);
    if (credentials->VerifiesPeers()) {
        native->Checks.push_back(
            {GNUTLS_DT_KEY_PURPOSE_OID,
             reinterpret_cast<unsigned char*>(const_cast<char*>(ClientPurpose)), 0});
        // A client that sends no certificate then fails the handshake, which Reason reports as "it
        // presented no certificate".
        gnutls_certificate_server_set_request(native->Session.Get(), GNUTLS_CERT_REQUIRE);
        gnutls_session_set_verify_cert2(native->Session.Get(), native->Checks.data(),
                                        static_cast<unsigned>(native->Checks.size()), 0);
    }
    return TlsSession(std::move(native));
}

// Both refusals come before any GnuTLS object is made.
TlsSession TlsSession::Client(int fd, std::shared_ptr<const TlsCredentials> credentials,
                              const std::string& peerName) {
    // A server that is not checked could be anyone.
    if (!credentials->VerifiesPeers())
        throw TlsError("A TLS client needs the CA that the server's certificate chains to.");
    if (peerName.empty())
        throw TlsError("A TLS client needs the name that the server's certificate carries.");
    auto native = std::make_unique<Native>();
    native->Init(GNUTLS_CLIENT, credentials, fd);
    // The name is copied into Native before its c_str() is taken, so the pointer stays valid even
    // when `peerName` was a temporary.
    native->PeerName = peerName;
    native->Checks.push_back(
        {GNUTLS_DT_DNS_HOSTNAME,
         reinterpret_cast<unsigned char*>(const_cast<char*>(native->PeerName.c_str())), 0});
    native->Checks.push_back({GNUTLS_DT_KEY_PURPOSE_OID,
                              reinterpret_cast<unsigned char*>(const_cast<char*>(ServerPurpose)),
                              0});
    // All installed checks must pass for the handshake to succeed: chain to the CA, the host name,
    // and the server key purpose.
    gnutls_session_set_verify_cert2(native->Session.Get(), native->Checks.data(),
                                    static_cast<unsigned>(native->Checks.size()), 0);
    // The name the server is asked for; an address is no name to ask for.
    if (!IsAddressLiteral(peerName))
        gnutls_server_name_set(native->Session.Get(), GNUTLS_NAME_DNS, peerName.data(),
                               peerName.size());
    return TlsSession(std::move(native));
}

// May be called again after success; Done short-circuits it.
bool TlsSession::HandshakeStep() {
    if (native_->Done)
        return true;
    for (;;) {
        const int e = gnutls_handshake(native_->Session.Get());
        if (e == GNUTLS_E_SUCCESS) {
            native_->Done = true;
            return true;
        }
        // The caller waits for the direction Wants() reports, then calls again.
        if (Retry(e))
            return false;
        // A warning alert does not end the handshake.
        if (gnutls_error_is_fatal(e) == 0)
            continue;
        // The peer hears why, as far as the socket takes it now.
        TlsError failure = native_->HandshakeFailure(e);
        // The error is thrown whether or not the alert goes out; the alert call's result is
        // ignored.
        gnutls_alert_send_appropriate(native_->Session.Get(), e);
        throw failure;
    }
}

// A direction of 1 means the interrupted call was writing; anything else is treated as waiting to
// read.
short TlsSession::Wants() const {
    return gnutls_record_get_direction(native_->Session.Get()) == 1 ? POLLOUT : POLLIN;
}

// A false from AwaitFd means the deadline passed and becomes TimedOut. A cancellation thrown by
// AwaitFd passes through unchanged.
void TlsSession::Handshake(const Deadline& deadline, int cancelFd) {
    while (!HandshakeStep())
        if (!AwaitFd(native_->Fd, Wants(), deadline, cancelFd))
            throw TlsError("no TLS handshake in time", TlsError::Cause::TimedOut);
}

std::optional<std::size_t> TlsSession::TryRecv(char* buffer, std::size_t size) {
    for (;;) {
        // A 0 here is the peer's close_notify.
        const ssize_t n = gnutls_record_recv(native_->Session.Get(), buffer, size);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        const int e = static_cast<int>(n);
        if (Retry(e))
            return std::nullopt;
        // A peer that closes without close_notify has ended all the same:
        // what it sent is framed, so a cut is seen there.
        if (e == GNUTLS_E_PREMATURE_TERMINATION)
            return 0;
        // Renegotiation is refused outright rather than carried out.
        if (e == GNUTLS_E_REHANDSHAKE)
            throw TlsError("the peer asked to negotiate again, which is not taken");
        // Non-fatal codes, such as a warning alert, are skipped and the read is tried again.
        if (gnutls_error_is_fatal(e) == 0)
            continue;
        throw TlsError(e == GNUTLS_E_FATAL_ALERT_RECEIVED
                           ? std::string("the peer ended the session: ") +
                                 gnutls_alert_get_name(gnutls_alert_get(native_->Session.Get()))
                           : std::string(gnutls_strerror(e)));
    }
}

std::optional<std::size_t> TlsSession::TrySend(std::string_view bytes) {
    for (;;) {
        // May take fewer bytes than offered; callers advance by the count returned.
        const ssize_t n = gnutls_record_send(native_->Session.Get(), bytes.data(), bytes.size());
        if (n >= 0)
            return static_cast<std::size_t>(n);
        const int e = static_cast<int>(n);
        if (Retry(e))
            return std::nullopt;
        if (gnutls_error_is_fatal(e) == 0)
            continue;
        throw TlsError(std::string("sending failed: ") + gnutls_strerror(e));
    }
}

bool TlsSession::Pending() const {
    return gnutls_record_check_pending(native_->Session.Get()) > 0;
}

std::optional<std::size_t> TlsSession::Recv(char* buffer, std::size_t size,
                                            const Deadline& deadline, int cancelFd) {
    for (;;) {
        if (const auto n = TryRecv(buffer, size))
            return n;
        if (!AwaitFd(native_->Fd, Wants(), deadline, cancelFd))
            return std::nullopt;
    }
}

// Empty input returns at once. A timeout throws TlsError with the default Failed cause, not
// TimedOut.
void TlsSession::SendAll(std::string_view bytes, const Deadline& deadline, int cancelFd) {
    while (!bytes.empty()) {
        if (const auto n = TrySend(bytes)) {
            bytes.remove_prefix(*n);
            continue;
        }
        if (!AwaitFd(native_->Fd, Wants(), deadline, cancelFd))
            throw TlsError("sending timed out");
    }
}

// GNUTLS_SHUT_WR sends close_notify without waiting for the peer's. Any error other than a retry
// gives false.
bool TlsSession::End(const Deadline& deadline) {
    for (;;) {
        const int e = gnutls_bye(native_->Session.Get(), GNUTLS_SHUT_WR);
        if (e == GNUTLS_E_SUCCESS)
            return true;
        if (!Retry(e))
            return false;
        try {
            // No cancel fd is passed here, and a WaitCancelled is still turned into false so that
            // End reports rather than throws it.
            if (!AwaitFd(native_->Fd, Wants(), deadline))
                return false;
        } catch (const WaitCancelled&) {
            return false;
        }
    }
}

std::string TlsSession::PeerSubject() const {
    unsigned count = 0;
    // The first certificate in the list is the peer's own; the rest are its chain. Any failure
    // below yields the same empty result as no certificate.
    const gnutls_datum_t* peers = gnutls_certificate_get_peers(native_->Session.Get(), &count);
    if (!peers || count == 0)
        return {};
    GnutlsHandle<gnutls_x509_crt_t, gnutls_x509_crt_deinit> certificate;
    if (gnutls_x509_crt_init(certificate.Out()) < 0 ||
        gnutls_x509_crt_import(certificate.Get(), &peers[0], GNUTLS_X509_FMT_DER) < 0)
        return {};
    GnutlsDatum dn;
    if (gnutls_x509_crt_get_dn3(certificate.Get(), dn.Out(), 0) < 0)
        return {};
    return std::string(reinterpret_cast<const char*>(dn.Get().data), dn.Get().size);
}

// GnuTLS allocates the text; it is copied, then freed with gnutls_free. A null result gives an
// empty string.
std::string TlsSession::Description() const {
    char* text = gnutls_session_get_desc(native_->Session.Get());
    if (!text)
        return {};
    std::string description = text;
    gnutls_free(text);
    return description;
}

} // namespace keyvane
