#pragma once

#include <memory>
#include <string>

namespace keyvane {

// The PEM files of one side of a TLS connection, or the settings that name
// them (for messages).
struct TlsFiles {
    // This side's certificate (its chain, the side's own first) and its
    // key: both or neither.
    std::string Certificate, Key;
    // The CA that a peer's certificate must chain to; empty: peers are not
    // asked for one (a server) or cannot be checked (a client, refused).
    std::string Ca;
};

// This side's certificate and key and the CA it checks peers against,
// read once from PEM files, with the one priority setting (TlsPriority)
// ready for every session made with them. Sessions keep it while they live.
class TlsCredentials {
  public:
    // Throws TlsError naming the setting (from `settings`) and the file
    // that does not read, or a key that is not the certificate's.
    static std::shared_ptr<const TlsCredentials> Load(const TlsFiles& files,
                                                      const TlsFiles& settings);
    ~TlsCredentials();
    TlsCredentials(const TlsCredentials&) = delete;
    TlsCredentials& operator=(const TlsCredentials&) = delete;

    bool HasCertificate() const { return hasCertificate_; }
    bool VerifiesPeers() const { return verifiesPeers_; }

    // GnuTLS's objects, for the layer's own sessions (tls/gnutls/).
    struct Native;
    const Native& Handles() const { return *native_; }

  private:
    TlsCredentials(std::unique_ptr<Native> native, bool certificate, bool peers);
    std::unique_ptr<Native> native_;
    bool hasCertificate_;
    bool verifiesPeers_;
};

} // namespace keyvane
