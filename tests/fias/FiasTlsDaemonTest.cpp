// keyvaned's FIAS link over TLS against a PMS played with Python's ssl
// module, in both roles: a key cut for the PMS of the CA, and a PMS of
// another CA (or without a certificate) refused before any record is read.

#include "support/BuildPrograms.h"
#include "support/ChildProcess.h"
#include "support/DaemonHome.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/LogFiles.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <memory>

namespace keyvane::test {
namespace {

using namespace std::chrono_literals;

// A Python PMS that takes its role, port, CA, optional certificate and key, and the record to
// send. The cases expect exit 0 when served and 3 when refused.
const std::string Script = std::string(KEYVANE_FIAS_TESTS_DIR) + "/tls_pms.py";
// The key request the PMS sends, and its start must show once in the desk's log when served.
const std::string Record = "KR|KC1|WS7|RN208|KTN|GD301218|G#4711|GNMeier|";

TEST(FiasTlsDaemonTest, ThePmsOfTheCaIsServedAndOthersRefusedInBothRoles) {
    const TestCertificates c;
    struct Case {
        const char* What;
        bool LockSideListens;
        CertificatePaths Pms; // empty: the PMS presents none
        const char* Refusal;  // the lock side's reason; nullptr: served
    };
    const Case cases[] = {
        {"the lock side connects", false, c.Pms, nullptr},
        {"the lock side listens", true, c.Pms, nullptr},
        {"the lock side connects to a PMS of another CA", false, c.StrangerPms,
         "its certificate was refused"},
        {"a PMS of another CA connects", true, c.StrangerPms, "its certificate was refused"},
        {"a PMS without a certificate connects", true, {}, "it presented no certificate"},
    };
    // Each case starts a desk of its own, so logs and encoder calls do not mix between roles.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.What);
        DaemonHome desk;
        // pmsPort is used only when the lock side connects, and a listening desk gets a port of
        // its own.
        const std::uint16_t pmsPort = FreePort();
        std::string fias = "[FiasOption]\r\nTls=1\r\nCertificateFile=" + c.Desk.Certificate +
                           "\r\nKeyFile=" + c.Desk.Key + "\r\nPmsCaFile=" + c.HotelCa.Certificate +
                           "\r\n";
        fias += k.LockSideListens
                    ? "ListenPort=" + std::to_string(FreePort()) + "\r\n"
                    : "PmsAddress=127.0.0.1:" + std::to_string(pmsPort) + "\r\nPmsName=pms\r\n";
        const std::string ini = desk.File("Option.ini");
        // The section is appended, so the settings the home already has stay.
        WriteFile(ini, ReadFile(ini) + fias);

        std::vector<std::string> args = {Script, "--ca", c.HotelCa.Certificate, "--record", Record};
        if (!k.Pms.Certificate.empty())
            args.insert(args.end(), {"--cert", k.Pms.Certificate, "--key", k.Pms.Key});
        std::unique_ptr<Child> pms;
        TempDir scratch;
        // The count is taken once the desk has started, so a refused case can show that the PMS
        // caused no encoder call.
        std::int64_t startCalls = -1; // the encoder's calls once started
        // Whoever listens must be up first: a listening desk starts before the PMS connects to its
        // FIAS port. When the desk connects, the script must first print listening, or exit so the
        // wait cannot hang on a script that failed.
        if (k.LockSideListens) {
            desk.Start();
            startCalls = desk.Encoder().Calls;
            args.insert(args.end(),
                        {"--role", "connect", "--port", std::to_string(desk.FiasListenPort())});
            pms = std::make_unique<Child>("/usr/bin/python3", args,
                                          std::map<std::string, std::string>{}, scratch.Path());
        } else {
            args.insert(args.end(), {"--role", "listen", "--port", std::to_string(pmsPort)});
            pms = std::make_unique<Child>("/usr/bin/python3", args,
                                          std::map<std::string, std::string>{}, scratch.Path());
            ASSERT_TRUE(Eventually([&] {
                return pms->Out().find("listening") != std::string::npos || !pms->Running();
            }));
            desk.Start();
            startCalls = desk.Encoder().Calls;
        }
        // The script ends on its own once served or refused, bounded at 120 seconds.
        const RunResult r = pms->Finish(120s);
        if (!k.Refusal) {
            EXPECT_EQ(r.Status, 0) << r.Err << desk.LogText();
            EXPECT_TRUE(r.Out.find("KA|ASOK|") != std::string::npos) << r.Out;
            EXPECT_EQ(CountOf(desk.LogText(), "FIAS in: KR|KC1|WS7|RN208|"), 1u);
        } else {
            EXPECT_EQ(r.Status, 3) << r.Out << r.Err;
            ASSERT_TRUE(Eventually([&] {
                // The refusal is logged once with its reason.
                return CountOf(desk.LogText(), "FIAS link: the peer at 127.0.0.1 refused in the "
                                               "TLS handshake: " +
                                                   std::string(k.Refusal)) == 1;
            })) << desk.LogText();
            // Nothing the stranger sent was read.
            EXPECT_EQ(CountOf(desk.LogText(), "FIAS in:"), 0u);
            EXPECT_EQ(desk.Encoder().Calls, startCalls) << "the encoder was called";
        }
        // In every case the desk logs once at start which CA the PMS must chain to.
        EXPECT_EQ(
            CountOf(desk.LogText(), "FIAS link over TLS: the PMS's certificate must chain to " +
                                        c.HotelCa.Certificate),
            1u);
        EXPECT_EQ(desk.Stop(), 0);
    }
}

TEST(FiasTlsDaemonTest, APlainLinkSaysSoAndMustNameThePms) {
    {
        // A plain connecting link starts and stops cleanly but warns once.
        DaemonHome desk;
        const std::string ini = desk.File("Option.ini");
        WriteFile(ini, ReadFile(ini) + "[FiasOption]\r\nPmsAddress=127.0.0.1:" +
                           std::to_string(FreePort()) + "\r\n");
        desk.Start();
        EXPECT_EQ(desk.Stop(), 0);
        EXPECT_EQ(CountOf(desk.LogText(), "FIAS link is plain TCP (no Tls=1): records go "
                                          "unencrypted and the PMS is known by its address alone"),
                  1u);
    }
    {
        // Listening without TLS and without PmsAllowed: anyone could be the PMS.
        DaemonHome desk;
        const std::string ini = desk.File("Option.ini");
        WriteFile(ini, ReadFile(ini) + "[FiasOption]\r\nListenPort=" + std::to_string(FreePort()) +
                           "\r\n");
        // Listening in plain TCP without PmsAllowed stops start-up: the daemon exits with 1 and
        // its error output names the empty PmsAllowed setting.
        EXPECT_THROW(desk.Start(), std::runtime_error);
        EXPECT_EQ(desk.WaitForExit(), 1);
        EXPECT_NE(desk.DaemonErr().find("The setting PmsAllowed= in [FiasOption] of " + ini +
                                        " is invalid: a plain link"),
                  std::string::npos)
            << desk.DaemonErr();
    }
}

} // namespace
} // namespace keyvane::test
