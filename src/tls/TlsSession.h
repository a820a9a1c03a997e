#pragma once

#include "common/FdWait.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace keyvane {

class TlsCredentials;

// One TLS connection over a connected, non-blocking socket that the caller
// keeps (and closes). The steps never wait: a thread with a poll loop of
// its own (the FIAS link's) calls them when the socket is ready for
// Wants(); the waiting forms poll for it up to a deadline, and a readable
// `cancelFd` (a stop) throws WaitCancelled.
//
// The peer is checked in the handshake, before anything is read from it:
// a server whose credentials have a CA asks every client for a certificate
// that chains to it, for a client's purpose; a client checks that the
// server's certificate chains to its CA, for a server's purpose, and names
// `peerName`. A refused handshake throws TlsError saying why.
class TlsSession {
  public:
    static TlsSession Server(int fd, std::shared_ptr<const TlsCredentials> credentials);
    // `peerName`: the host name, or the IPv4 or IPv6 address, that the
    // server's certificate must carry. Credentials without a CA are refused.
    static TlsSession Client(int fd, std::shared_ptr<const TlsCredentials> credentials,
                             const std::string& peerName);
    TlsSession(TlsSession&&) noexcept;
    TlsSession& operator=(TlsSession&&) noexcept;
    ~TlsSession();

    // One step of the handshake: true once it is done, else call again
    // when the socket is ready for Wants().
    bool HandshakeStep();
    // POLLIN or POLLOUT: what the last step that could not go on waits for.
    short Wants() const;
    // The whole handshake by `deadline`; TlsError when time runs out.
    void Handshake(const Deadline& deadline, int cancelFd = -1);

    // Without waiting: the bytes read, 0 once the peer has ended (also
    // without saying so), nullopt when nothing is there yet.
    std::optional<std::size_t> TryRecv(char* buffer, std::size_t size);
    // Without waiting: the bytes taken (a record's worth at most), nullopt
    // when the socket takes nothing now. After nullopt, the next call must
    // start with the same bytes.
    std::optional<std::size_t> TrySend(std::string_view bytes);
    // Bytes already decrypted and waiting to be read: a poll of the socket
    // would not tell of them.
    bool Pending() const;

    // Waiting up to `deadline`: as TryRecv, nullopt when time ran out.
    std::optional<std::size_t> Recv(char* buffer, std::size_t size, const Deadline& deadline,
                                    int cancelFd = -1);
    // All of `bytes` by `deadline`, or TlsError.
    void SendAll(std::string_view bytes, const Deadline& deadline, int cancelFd = -1);
    // Tells the peer that nothing more comes (close_notify), waiting no
    // longer than `deadline`; false when that did not go out.
    bool End(const Deadline& deadline);

    // The subject of the peer's certificate ("CN=pms,O=Hotel"); empty when
    // it presented none.
    std::string PeerSubject() const;
    // Version and suite, for the log: "(TLS1.3)-(ECDHE-SECP256R1)-…".
    std::string Description() const;

  private:
    struct Native;
    explicit TlsSession(std::unique_ptr<Native> native);
    std::unique_ptr<Native> native_;
};

} // namespace keyvane
