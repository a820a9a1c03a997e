#include "common/AppPaths.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace keyvane::test {
namespace {

namespace fs = std::filesystem;

TEST(AppPathsTest, UserDataDirectoryFollowsTheBaseDirectoryRules) {
    struct Case {
        const char* XdgDataHome;
        const char* Home;
        const char* Expected;
    };
    const Case cases[] = {
        {"/data", "/home/ann", "/data/keyvane/"},
        {"/data/", "/home/ann", "/data/keyvane/"},
        {nullptr, "/home/ann", "/home/ann/.local/share/keyvane/"},
        {"", "/home/ann/", "/home/ann/.local/share/keyvane/"},
        // A relative XDG_DATA_HOME is to be ignored.
        {"data", "/home/ann", "/home/ann/.local/share/keyvane/"},
        {nullptr, nullptr, ""},
        {"", "relative", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.XdgDataHome ? c.XdgDataHome : "(unset)") + " " +
                     (c.Home ? c.Home : "(unset)"));
        EXPECT_EQ(UserDataDirectory(c.XdgDataHome, c.Home), c.Expected);
    }
}

TEST(AppPathsTest, FilesStayBesideAProgramOutsideTheSystemTree) {
    const TempDir dir;
    EXPECT_TRUE(KeepsFilesBeside(dir.Path()));
    EXPECT_FALSE(KeepsFilesBeside(dir.File("missing")));
    // Under /usr even root, who may write there, keeps nothing.
    EXPECT_FALSE(KeepsFilesBeside("/usr/lib/keyvane/"));
    EXPECT_FALSE(KeepsFilesBeside("/usr/bin"));
}

TEST(AppPathsTest, InstalledTheDaemonAndTheClientDefaultToTheServicesHome) {
    struct Case {
        const char* ProgramDir;
        const char* Home;
    };
    const Case cases[] = {
        // As the package installs them: never a home under /usr, where a
        // token file written there would outlive the purge.
        {"/usr/lib/keyvane/", "/var/lib/keyvane/"},
        {"/usr/lib/keyvane", "/var/lib/keyvane/"},
        {"/usr/local/lib/keyvane/", "/var/lib/keyvane/"},
        // A build tree or a copied folder: beside the program, as before.
        {"/work/keyvane/build/bin", "/work/keyvane/build/bin/"},
        {"/opt/desk/", "/opt/desk/"},
        {"/usrlocal/bin/", "/usrlocal/bin/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ProgramDir);
        EXPECT_EQ(DefaultHomeDirectory(c.ProgramDir), c.Home);
    }
}

TEST(AppPathsTest, DesktopHomeIsBesideTheProgramOrTheUsersDataFolder) {
    const TempDir program, user;
    // A build tree or a copied folder: as before, beside the program.
    EXPECT_EQ(DesktopHomeDirectory(program.Path(), user.File("data").c_str(), nullptr),
              program.Path());
    EXPECT_FALSE(fs::exists(user.File("data")));

    // Installed: the data folder, made with its parents, the owner's alone.
    const std::string made =
        DesktopHomeDirectory("/usr/lib/keyvane/", nullptr, user.Path().c_str());
    EXPECT_EQ(made, user.Path() + ".local/share/keyvane/");
    for (const std::string& dir : {user.File(".local"), user.File(".local/share"), made}) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
    // Found again on the next start, whatever is in it.
    WriteFile(made + "Option.ini", "[SysOption]\r\n");
    EXPECT_EQ(DesktopHomeDirectory("/usr/lib/keyvane/", nullptr, user.Path().c_str()), made);

    EXPECT_THROW(DesktopHomeDirectory("/usr/lib/keyvane/", nullptr, nullptr), std::runtime_error);
    // A file where the folder should be.
    WriteFile(user.File("blocked"), "");
    EXPECT_THROW(DesktopHomeDirectory("/usr/lib/keyvane/", user.File("blocked").c_str(), nullptr),
                 std::runtime_error);
}

} // namespace
} // namespace keyvane::test
