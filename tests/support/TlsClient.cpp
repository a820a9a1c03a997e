/*
 * Runs one client-side TLS request for tests: connect by TCP, handshake, send the request, then
 * read until the server closes or the single deadline passes. The flags and the error text show
 * how far the exchange got. Only TlsError is turned into Error after the connect; other exceptions
 * reach the caller.
 */
#include "support/TlsClient.h"

#include "common/TcpSocket.h"
#include "tls/TlsError.h"
#include "tls/TlsSession.h"

namespace keyvane::test {

TlsExchangeResult TlsExchange(std::uint16_t port, const std::string& request, const TlsFiles& files,
                              const std::string& peerName, const std::string& host,
                              std::chrono::milliseconds limit) {
    TlsExchangeResult result;
    const Deadline deadline(limit);
    UniqueFd fd;
    try {
        fd = ConnectTcp(host, port, deadline);
    } catch (const std::exception& e) {
        result.Error = e.what();
        return result;
    }
    // Set only once the connect has succeeded, so a false Connected means ConnectTcp itself threw.
    result.Connected = true;
    try {
        TlsSession session = TlsSession::Client(
            fd.Get(), TlsCredentials::Load(files, {"certificate", "key", "CA"}), peerName);
        session.Handshake(deadline);
        result.Handshaken = true;
        session.SendAll(request, deadline);
        char chunk[4096];
        for (;;) {
            const auto n = session.Recv(chunk, sizeof chunk, deadline);
            // An empty optional means the deadline passed before the server closed; zero bytes is
            // the server's orderly end.
            if (!n) {
                result.Error = "no end in time";
                break;
            }
            if (*n == 0)
                break;
            result.Received.append(chunk, *n);
        }
    } catch (const TlsError& e) {
        result.Error = e.what();
    }
    return result;
}

} // namespace keyvane::test
