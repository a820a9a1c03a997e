/*
 * Tests that ProgramHome finds its home folder, its encoder folder and its Wine settings for the
 * daemon, the installed desktop window and the guest card tool. Each test writes an Option.ini
 * where that program looks for it. It then checks the resolved Directory, EncoderDirectory and
 * Encoder fields. The daemon test runs from a temporary working folder, so that its relative home
 * argument resolves against a known place.
 */
#include "encoder/ProgramHome.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

namespace keyvane::test {
namespace {

namespace fs = std::filesystem;

// Back to where it was however the test ends.
class InDirectory {
  public:
    // The old path is taken before current_path changes it, so the destructor has a folder to
    // return to.
    explicit InDirectory(const std::string& dir) : before_(fs::current_path()) {
        fs::current_path(dir);
    }
    ~InDirectory() { fs::current_path(before_); }
    // Copying is deleted so that only one object restores the folder.
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;

  private:
    fs::path before_;
};

TEST(ProgramHomeTest, TheDaemonsHomeIsAbsoluteAndHoldsItsWinePrefix) {
    const TempDir program, work;
    fs::create_directories(work.File("homes/desk"));
    WriteFile(work.File("homes/desk/Option.ini"),
              "[DoorlockOption]\r\nWineCallTimeoutMs=2500\r\nWineDebug=1\r\n");
    const InDirectory in(work.Path());
    // As `keyvaned --home homes/./desk` from the working folder.
    const ProgramHome home = ProgramHome::ForDaemon(program.Path(), "homes/./desk");
    // The relative "homes/./desk" comes back absolute, without the "./", and ending in a slash.
    EXPECT_EQ(home.Directory, work.File("homes/desk/"));
    EXPECT_EQ(home.EncoderDirectory, program.Path());
    // Wine refuses a relative prefix: it is made in the absolute home.
    EXPECT_EQ(home.Encoder.WinePrefix, work.File("homes/desk/wine-prefix"));
    // WineCallTimeoutMs is read as milliseconds, so 2500 in the file gives a count of 2500.
    EXPECT_EQ(home.Encoder.CallTimeout.count(), 2500);
    EXPECT_TRUE(home.Encoder.ShowWineOutput);

    // An empty home argument makes the program's own folder the home, and the prefix goes beside
    // it.
    const ProgramHome beside = ProgramHome::ForDaemon(program.Path(), "");
    EXPECT_EQ(beside.Directory, program.Path());
    EXPECT_EQ(beside.Encoder.WinePrefix, program.File("wine-prefix"));
}

TEST(ProgramHomeTest, TheInstalledWindowReadsItsSettingsFromItsDataFolder) {
    const TempDir data;
    fs::create_directories(data.File("keyvane"));
    WriteFile(data.File("keyvane/Option.ini"),
              "[DoorlockOption]\r\nWinePrefix=prefixes/desk\r\nWineCallTimeoutMs=7000\r\n");
    // Installed under /usr the program keeps nothing beside itself.
    const ProgramHome home =
        ProgramHome::ForDesktop("/usr/lib/keyvane/", data.Path().c_str(), "/nonexistent");
    EXPECT_EQ(home.Directory, data.File("keyvane/"));
    EXPECT_EQ(home.EncoderDirectory, "/usr/lib/keyvane/");
    // A relative WinePrefix in the file is taken inside the home folder, not the working folder.
    EXPECT_EQ(home.Encoder.WinePrefix, data.File("keyvane/prefixes/desk"));
    EXPECT_EQ(home.Encoder.CallTimeout.count(), 7000);
}

TEST(ProgramHomeTest, TheGuestCardToolKeepsOnlyAWinePrefixInTheUsersDataFolder) {
    // With a null data folder the prefix falls under the third argument's .local/share/keyvane,
    // and no home folder is kept.
    const ProgramHome home = ProgramHome::ForGuestCard("/usr/lib/keyvane/", nullptr, "/home/ann");
    EXPECT_EQ(home.Directory, "");
    EXPECT_EQ(home.EncoderDirectory, "/usr/lib/keyvane/");
    EXPECT_EQ(home.Encoder.WinePrefix, "/home/ann/.local/share/keyvane/wine-prefix");
}

} // namespace
} // namespace keyvane::test
