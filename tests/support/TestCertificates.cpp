/*
 * Builds, on construction, two separate CA chains in one temporary directory, the hotel's and a
 * stranger's, each signing a desk1 and a pms certificate for the loopback names.
 */
#include "support/TestCertificates.h"

namespace keyvane::test {
namespace {

CertificatePaths In(const TempDir& dir, const std::string& name) {
    return {dir.File(name + ".pem"), dir.File(name + "-key.pem")};
}

} // namespace

// Members are built in declaration order with Dir first, so In can already take paths from it.
TestCertificates::TestCertificates()
    : HotelCa(In(Dir, "hotel-ca")), Desk(In(Dir, "desk1")), Pms(In(Dir, "pms")),
      StrangerCa(In(Dir, "stranger-ca")), StrangerDesk(In(Dir, "stranger-desk1")),
      StrangerPms(In(Dir, "stranger-pms")) {
    // Every leaf certificate names these besides its own name.
    const std::vector<std::string> hosts = {"localhost", "127.0.0.1", "::1"};
    CertificateMaker::MakeHotelCa("Test Hotel CA", HotelCa);
    CertificateMaker::MakeCertificate(HotelCa, "desk1", hosts, Desk);
    CertificateMaker::MakeCertificate(HotelCa, "pms", hosts, Pms);
    // The same name as the hotel's: only the signature tells them apart.
    CertificateMaker::MakeHotelCa("Test Hotel CA", StrangerCa);
    CertificateMaker::MakeCertificate(StrangerCa, "desk1", hosts, StrangerDesk);
    CertificateMaker::MakeCertificate(StrangerCa, "pms", hosts, StrangerPms);
}

} // namespace keyvane::test
