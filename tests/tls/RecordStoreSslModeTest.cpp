// A RecordStore on another computer carries guest names over the network:
// keyvaned starts only when it says sslmode=verify-full, and says why not.

#include "support/DaemonHome.h"
#include "support/LogFiles.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace keyvane::test {
namespace {

TEST(RecordStoreSslModeTest, ARemoteStoreWithoutVerifyFullStopsTheStart) {
    const std::string line = "RecordStore 连接其他计算机上的数据库须设 sslmode=verify-full（并用 "
                             "sslrootcert 指定签发数据库服务器证书的CA），现为 sslmode=";
    struct Case {
        std::string RecordStore;
        std::string Mode; // as the line names it; empty: started
    };
    const Case cases[] = {
        // The README's example of old: libpq's default, prefer.
        {"postgresql://keyvane@db.example/hotel", "prefer"},
        {"host=10.0.0.9 dbname=hotel sslmode=require", "require"},
        {"postgresql://keyvane@db.example/hotel?sslmode=verify-ca", "verify-ca"},
        // libpq tries each host: one of them elsewhere is enough.
        {"host=localhost,10.0.0.9 dbname=hotel", "prefer"},
        {"host=/var/run/postgresql hostaddr=10.0.0.9 dbname=hotel", "prefer"},
        // This computer: a socket's folder, localhost, a loopback address.
        {"host=/var/run/postgresql dbname=hotel connect_timeout=1", ""},
        {"postgresql://keyvane@127.0.0.1:1/hotel?connect_timeout=1", ""},
        {"postgresql://keyvane@[::1]:1/hotel?connect_timeout=1", ""},
        // Checked, so taken (the store is offline: no server there).
        {"host=192.0.2.1 dbname=hotel sslmode=verify-full sslrootcert=/nonexistent "
         "connect_timeout=1",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.RecordStore);
        DaemonHome desk(
            DaemonHome::Settings{.OptionLines = "RecordStore=" + c.RecordStore + "\r\n"});
        if (c.Mode.empty()) {
            desk.Start();
            EXPECT_EQ(desk.Stop(), 0);
            EXPECT_EQ(CountOf(desk.DaemonErr(), "sslmode"), 0u) << desk.DaemonErr();
            continue;
        }
        EXPECT_THROW(desk.Start(), std::runtime_error);
        EXPECT_EQ(desk.WaitForExit(), 1);
        EXPECT_EQ(desk.DaemonErr(), line + c.Mode + ": " + c.RecordStore + "\n");
        // Stopped before anything was begun: no outbox waits for the store.
        EXPECT_FALSE(std::filesystem::exists(desk.File("Outbox.db")));
    }
}

} // namespace
} // namespace keyvane::test
