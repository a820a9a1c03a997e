/*
 * Tests the certificate maker by reading its output with the openssl command-line tool rather than
 * the project's own TLS code. The first test makes a hotel CA and a desk certificate, then checks
 * file modes, chain verification for both purposes, name and address matching, basic constraints
 * and the signature algorithm. The second checks that existing files are not overwritten and that
 * every refused request leaves neither output file behind.
 */
#include "tls/CertificateMaker.h"
#include "tls/TlsError.h"

#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace keyvane::test {
namespace {

// The key file sits beside the certificate as <name>-key.pem.
CertificatePaths In(const TempDir& dir, const std::string& name) {
    return {dir.File(name + ".pem"), dir.File(name + "-key.pem")};
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Masking keeps permission and special bits only, so file-type bits do not spoil comparisons
    // with 0600 or 0644; a failed stat is recorded and yields 0.
    return st.st_mode & 07777;
}

// openssl's own reading of a file: another TLS library than ours.
RunResult OpenSsl(const TempDir& dir, const std::vector<std::string>& args) {
    // openssl runs in the temporary directory, and Finish supplies the status and output that the
    // checks read.
    Child child("/usr/bin/openssl", args, {}, dir.Path());
    return child.Finish();
}

TEST(CertificateMakerTest, ADeskCertificateChainsToTheHotelCaForServerAndClient) {
    TempDir dir;
    const CertificatePaths ca = In(dir, "ca"), desk = In(dir, "desk1");
    CertificateMaker::MakeHotelCa("Hotel Kestra CA", ca);
    CertificateMaker::MakeCertificate(ca, "desk1", {"desk1.hotel.example", "10.0.0.11", "fd00::11"},
                                      desk);
    // Keys for their owner alone; certificates for all to read.
    EXPECT_EQ(ModeOf(ca.Key), 0600u);
    EXPECT_EQ(ModeOf(desk.Key), 0600u);
    EXPECT_EQ(ModeOf(ca.Certificate), 0644u);
    // openssl verify exits 0 only when the chain and the requested purpose both check out, so the
    // desk must pass as a server and as a client.
    for (const char* purpose : {"sslserver", "sslclient"}) {
        SCOPED_TRACE(purpose);
        const RunResult verified = OpenSsl(
            dir, {"verify", "-CAfile", ca.Certificate, "-purpose", purpose, desk.Certificate});
        EXPECT_EQ(verified.Status, 0) << verified.Out << verified.Err;
    }
    // Both the bare name and the extra DNS name must match, so the common name counts as a host
    // name too.
    for (const char* host : {"desk1", "desk1.hotel.example"}) {
        const RunResult named = OpenSsl(
            dir, {"verify", "-CAfile", ca.Certificate, "-verify_hostname", host, desk.Certificate});
        EXPECT_EQ(named.Status, 0) << host << named.Out << named.Err;
    }
    for (const char* ip : {"10.0.0.11", "fd00::11"}) {
        const RunResult named =
            OpenSsl(dir, {"verify", "-CAfile", ca.Certificate, "-verify_ip", ip, desk.Certificate});
        EXPECT_EQ(named.Status, 0) << ip << named.Out << named.Err;
    }
    const RunResult other = OpenSsl(
        dir, {"verify", "-CAfile", ca.Certificate, "-verify_hostname", "desk2", desk.Certificate});
    // A host name the certificate does not carry must make verify fail.
    EXPECT_NE(other.Status, 0);
    // The CA signs certificates and is no desk; the desk is no CA.
    const RunResult asCa = OpenSsl(dir, {"x509", "-in", ca.Certificate, "-noout", "-text"});
    // pathlen:0 lets the CA sign end certificates but no intermediate CA.
    EXPECT_NE(asCa.Out.find("CA:TRUE, pathlen:0"), std::string::npos) << asCa.Out;
    EXPECT_NE(asCa.Out.find("Subject: CN = Hotel Kestra CA"), std::string::npos) << asCa.Out;
    const RunResult asDesk = OpenSsl(dir, {"x509", "-in", desk.Certificate, "-noout", "-text"});
    EXPECT_NE(asDesk.Out.find("CA:FALSE"), std::string::npos) << asDesk.Out;
    EXPECT_NE(asDesk.Out.find("Subject: CN = desk1"), std::string::npos) << asDesk.Out;
    EXPECT_NE(asDesk.Out.find("ecdsa-with-SHA256"), std::string::npos) << asDesk.Out;
    // With the desk certificate as the only trust anchor, verification must fail, since it was
    // issued by the hotel CA and not by itself.
    const RunResult signedBySelf =
        OpenSsl(dir, {"verify", "-CAfile", desk.Certificate, desk.Certificate});
    EXPECT_NE(signedBySelf.Status, 0);
}

TEST(CertificateMakerTest, NothingIsWrittenOverAndNothingHalfMade) {
    TempDir dir;
    const CertificatePaths ca = In(dir, "ca"), desk = In(dir, "desk1");
    CertificateMaker::MakeHotelCa("Hotel CA", ca);
    // The key is read back after the refused second run to show its bytes are unchanged.
    const std::string caKey = ReadFile(ca.Key);
    // A second run would lose the key that every desk's certificate needs.
    EXPECT_THROW(CertificateMaker::MakeHotelCa("Hotel CA", ca), TlsError);
    EXPECT_EQ(ReadFile(ca.Key), caKey);
    CertificateMaker::MakeCertificate(ca, "desk1", {}, desk);
    const std::string deskCertificate = ReadFile(desk.Certificate);
    EXPECT_THROW(CertificateMaker::MakeCertificate(ca, "desk1", {}, desk), TlsError);
    EXPECT_EQ(ReadFile(desk.Certificate), deskCertificate);

    struct Case {
        const char* What;
        CertificatePaths Ca;
        std::string Name;
        std::vector<std::string> Hosts;
        int Days;
    };
    const CertificatePaths other = In(dir, "other");
    CertificateMaker::MakeHotelCa("Other CA", other);
    // Every case writes to the same "refused" paths, so any case that left a file behind would be
    // caught by the stat checks.
    const Case cases[] = {
        {"a name with a comma", ca, "desk,1", {}, 10},
        {"an empty name", ca, "", {}, 10},
        {"a host that is no name", ca, "desk2", {"desk 2"}, 10},
        {"no days", ca, "desk2", {}, 0},
        {"a CA key of another CA", {ca.Certificate, other.Key}, "desk2", {}, 10},
        {"a desk's certificate as the CA", desk, "desk2", {}, 10},
        {"a CA that is not there", In(dir, "missing"), "desk2", {}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const CertificatePaths out = In(dir, "refused");
        // Days is passed explicitly here, while the first test uses the maker's default.
        EXPECT_THROW(CertificateMaker::MakeCertificate(c.Ca, c.Name, c.Hosts, out, c.Days),
                     TlsError);
        struct stat st {};
        // stat failing on both paths shows nothing was written, not even the key before a later
        // step was refused.
        EXPECT_NE(::stat(out.Certificate.c_str(), &st), 0);
        EXPECT_NE(::stat(out.Key.c_str(), &st), 0);
    }
}

} // namespace
} // namespace keyvane::test
