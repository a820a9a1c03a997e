/*
 * These tests show how the encoder binding tells the simulator from a real library, and that
 * loading fails on anything missing. A library without the simulator marker has an empty
 * SimulatorName. A directory without a library, or a library without a needed symbol, throws
 * EncoderLoadError whose text names what is absent.
 */
#include "EncoderTestSupport.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace keyvane::test {
namespace {

using EncoderLibraryTest = SimulatedEncoder;

TEST_F(EncoderLibraryTest, SimulatorMarksItselfAndAnswers) {
    EXPECT_FALSE(encoder_->SimulatorName().empty());
    // SimulatorName is not counted as a library call, so IniUsbDevice is the first and only one.
    EXPECT_EQ(encoder_->IniUsbDevice(), 0);
    EXPECT_EQ(State().Calls, 1);
}

TEST(EncoderLibraryStub, LibraryWithoutMarkerIsTakenAsReal) {
    ::setenv("STUB_IDENTITY", "ABCDEF00120034", 1);
    const auto encoder = EncoderLibrary::Load(STUB_DIR "/stub-encoder");
    EXPECT_TRUE(encoder->SimulatorName().empty());
    // There are 80 spaces and a terminating NUL. The stub must return 7 and leave exactly its
    // identity text, NUL-terminated.
    char identity[81];
    std::memset(identity, ' ', 80);
    identity[80] = '\0';
    EXPECT_EQ(encoder->ReadBianHaoID(identity), 7);
    EXPECT_STREQ(identity, "ABCDEF00120034");
    ::unsetenv("STUB_IDENTITY");
}

struct MissingCase {
    const char* Name;
    // With libd12c.so present alone, loading must get as far as the second library and name it.
    std::string Directory; // empty: a temporary directory with only libd12c.so
    const char* Named;     // what the message must name
};

void PrintTo(const MissingCase& c, std::ostream* os) {
    *os << c.Name;
}

class EncoderLibraryRefusal : public ::testing::TestWithParam<MissingCase> {};

TEST_P(EncoderLibraryRefusal, NamesWhatIsMissing) {
    TempDir dir;
    std::string directory = GetParam().Directory;
    // An empty Directory means: copy the real libd12c.so into a temporary directory.
    if (directory.empty()) {
        std::filesystem::copy_file(ENCODER_DIR "/libd12c.so", dir.File("libd12c.so"));
        directory = dir.Path();
    }
    try {
        EncoderLibrary::Load(directory);
        ADD_FAILURE() << "loaded from " << directory;
    } catch (const EncoderLoadError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().Named), std::string::npos) << e.what();
    }
}

// Each case is named by its Name field in the test names.
INSTANTIATE_TEST_SUITE_P(
    Missing, EncoderLibraryRefusal,
    ::testing::Values(MissingCase{"NoLibraries", STUB_DIR "/no-such-directory", "libd12c.so"},
                      MissingCase{"NoPrimaryLibrary", "", "libPRORFL32.so"},
                      MissingCase{"NoIniUsb", STUB_DIR "/no-iniusb", "IniUsb"},
                      MissingCase{"NoGetCardInfo", STUB_DIR "/no-getcardinfo", "GetCardInfo"}),
    [](const auto& p) { return std::string(p.param.Name); });

} // namespace
} // namespace keyvane::test
