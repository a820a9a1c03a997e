#pragma once

#include <string>
#include <vector>

namespace keyvane {

// A certificate and its key, as PEM files.
struct CertificatePaths {
    std::string Certificate, Key;
};

// The hotel's own certificates, made with GnuTLS: a CA of the hotel's, and
// a certificate for each desk (or the PMS's interface) signed by it. Keys
// are ECDSA P-256, signatures SHA-256. A key file is made readable by its
// owner alone; no file that exists already is written over (a CA's key
// lost to a second run would orphan every desk's certificate). Each throws
// TlsError saying what failed; nothing is left half-written.
namespace CertificateMaker {

// The CA, named `name` (its common name), valid for `days` from now.
void MakeHotelCa(const std::string& name, const CertificatePaths& out, int days = 7305);

// A certificate named `name` (its common name and first DNS name: a desk's
// DeskName) with `hosts` as further names (DNS names, IPv4 or IPv6
// addresses), for a server's and a client's use, signed by the CA of `ca`,
// valid for `days` from now. A name is letters, digits, '-', '.' and '_'.
void MakeCertificate(const CertificatePaths& ca, const std::string& name,
                     const std::vector<std::string>& hosts, const CertificatePaths& out,
                     int days = 1826);

} // namespace CertificateMaker
} // namespace keyvane
