#pragma once

#include "support/TempDir.h"
#include "tls/CertificateMaker.h"

#include <string>

namespace keyvane::test {

// Certificates for the tests, made by CertificateMaker in a temporary
// directory: the hotel's CA with a desk's ("desk1") and the PMS's ("pms"),
// and a stranger's CA of the same name with certificates of the same
// names. Each names
// localhost, 127.0.0.1 and ::1 besides its own name.
struct TestCertificates {
    TestCertificates();

    TempDir Dir;
    CertificatePaths HotelCa, Desk, Pms;
    CertificatePaths StrangerCa, StrangerDesk, StrangerPms;
};

} // namespace keyvane::test
