/*
 * Checks how the [FiasOption] section of an ini file and a room CSV are read. FiasOptions::Load
 * and EncoderDirectory::Load each read the same file, and both take defaults when the section or
 * the whole file is missing. Section and key names match in any case. Any value that does not read
 * throws an error whose message names the key, the value as written, the file and what the key
 * takes. RoomMap maps PMS room numbers to lock rooms (building, floor, room) and back, from a CSV
 * file or else a default rule, and a bad CSV line stops loading with the file and line named.
 */
#include "desk/EncoderDirectory.h"
#include "desk/RoomMap.h"
#include "fias/FiasOptions.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace keyvane {
namespace {

using test::TempDir;
using test::WriteFile;

TEST(FiasOptions, DefaultsWithoutTheSection) {
    TempDir dir;
    // The file holds another section only, so every FIAS setting takes its default, and CRLF line
    // ends are read.
    WriteFile(dir.File("Option.ini"), "[SysOption]\r\nDoorlockPortNo=8886\r\n");
    const FiasOptions o = FiasOptions::Load(dir.File("Option.ini"));
    EXPECT_FALSE(o.LinkWanted());
    const EncoderDirectory encoders = EncoderDirectory::Load(dir.File("Option.ini"));
    // Without EncoderId this desk's encoder is 1 and no encoder is remote.
    EXPECT_EQ(encoders.LocalId(), 1);
    EXPECT_TRUE(encoders.Remote().empty());
    EXPECT_EQ(o.CodePage, "UTF-8");
    EXPECT_EQ(o.FiasLanguage, FiasTextLanguage::Chinese);
    EXPECT_EQ(o.DepartureTime, (FiasTimeOfDay{12, 0}));
    EXPECT_EQ(o.AnswerWithinMs, 9000);
    // No file at all reads the same.
    EXPECT_FALSE(FiasOptions::Load(dir.File("none.ini")).LinkWanted());
}

// Every key is set here, so each default above is replaced.
TEST(FiasOptions, ReadsTheSection) {
    TempDir dir;
    WriteFile(dir.File("Option.ini"), "[FiasOption]\r\n"
                                      "PmsAddress=10.0.0.5:5010\r\n"
                                      "EncoderId=1\r\n"
                                      "RemoteEncoders=2=10.0.0.12:8886, 3=[fe80::1]:8886\r\n"
                                      "CodePage=GBK\r\n"
                                      "FiasLanguage=EN\r\n"
                                      "DepartureTime=11:30\r\n"
                                      "AnswerWithinMs=12000\r\n");
    const FiasOptions o = FiasOptions::Load(dir.File("Option.ini"));
    EXPECT_EQ(o.PmsAddress, (FiasAddress{"10.0.0.5", 5010}));
    // Only PmsAddress is set, so the link connects and ListenPort stays unset, and LinkWanted
    // holds because one of the two is set.
    EXPECT_EQ(o.ListenPort, std::nullopt);
    EXPECT_TRUE(o.LinkWanted());
    const EncoderDirectory encoders = EncoderDirectory::Load(dir.File("Option.ini"));
    EXPECT_EQ(encoders.Remote().at(2), (FiasAddress{"10.0.0.12", 8886}));
    EXPECT_EQ(encoders.Remote().at(3).Text(), "[fe80::1]:8886");
    EXPECT_EQ(o.CodePage, "GBK");
    EXPECT_EQ(o.FiasLanguage, FiasTextLanguage::English);
    EXPECT_EQ(o.DepartureTime, (FiasTimeOfDay{11, 30}));
    EXPECT_EQ(o.AnswerWithinMs, 12000);
    // Find reads the encoder as a number, so 03 is remote encoder 3, while empty or negative text
    // is Unknown rather than an error.
    EXPECT_EQ(encoders.Find("1").At, EncoderRoute::Where::Local);
    EXPECT_EQ(encoders.Find("03").At, EncoderRoute::Where::Remote);
    EXPECT_EQ(encoders.Find("4").At, EncoderRoute::Where::Unknown);
    EXPECT_EQ(encoders.Find("").At, EncoderRoute::Where::Unknown);
    EXPECT_EQ(encoders.Find("-1").At, EncoderRoute::Where::Unknown);

    // Lower-case section and key names and LF line ends read as well.
    WriteFile(dir.File("Listen.ini"), "[fiasoption]\nlistenport=5010\npmsallowed=10.0.0.5\n");
    EXPECT_EQ(FiasOptions::Load(dir.File("Listen.ini")).ListenPort, 5010);
    // o comes from the first file, which has no Tls key, so TLS is off by default.
    EXPECT_FALSE(o.Tls);
}

TEST(FiasOptions, TlsOrTheNamedPmsAddress) {
    TempDir dir;
    const std::string path = dir.File("Option.ini");
    // Relative files are the home's.
    WriteFile(path, "[FiasOption]\nListenPort=5010\nTls=1\nCertificateFile=desk1.pem\n"
                    "KeyFile=/etc/keyvane/desk1-key.pem\nPmsCaFile=pms-ca.pem\n");
    const FiasOptions listening = FiasOptions::Load(path);
    EXPECT_TRUE(listening.Tls);
    EXPECT_EQ(listening.CertificateFile, dir.File("desk1.pem"));
    EXPECT_EQ(listening.KeyFile, "/etc/keyvane/desk1-key.pem");
    EXPECT_EQ(listening.PmsCaFile, dir.File("pms-ca.pem"));
    // With TLS the PMS is known by its certificate, so listening without PmsAllowed is accepted
    // here.
    EXPECT_EQ(listening.PmsAllowed, std::nullopt);
    // Connecting, this side's own certificate is the PMS's to ask for.
    WriteFile(path, "[FiasOption]\nPmsAddress=10.0.0.5:5010\nTls=1\nPmsCaFile=/ca.pem\n"
                    "PmsName=pms.hotel.example\n");
    const FiasOptions connecting = FiasOptions::Load(path);
    EXPECT_EQ(connecting.PmsName, "pms.hotel.example");
    // When connecting, a missing CertificateFile is accepted and stays empty.
    EXPECT_EQ(connecting.CertificateFile, "");
    // Plain, connecting names the PMS by PmsAddress; listening by PmsAllowed.
    WriteFile(path, "[FiasOption]\nPmsAddress=10.0.0.5:5010\n");
    EXPECT_FALSE(FiasOptions::Load(path).Tls);
    // No link: nothing more is asked.
    WriteFile(path, "[FiasOption]\nTls=1\n");
    // Tls=1 without PmsCaFile is taken when neither PmsAddress nor ListenPort is set.
    EXPECT_FALSE(FiasOptions::Load(path).LinkWanted());

    // Each row is refused. A plain listening link needs a usable PmsAllowed, and a blank value is
    // named as empty. Tls takes 0 or 1 only. A TLS link needs PmsCaFile, and a listening one needs
    // CertificateFile. A certificate without its key, or a key without its certificate, is named
    // by the one that was set.
    const struct {
        const char* Lines;
        const char* Named; // the start of the message's setting
    } refused[] = {
        {"ListenPort=5010\n", "PmsAllowed="},
        {"ListenPort=5010\nPmsAllowed=*\n", "PmsAllowed=*"},
        {"ListenPort=5010\nTls=0\nPmsAllowed= \n", "PmsAllowed="},
        {"PmsAddress=10.0.0.5:5010\nTls=yes\n", "Tls=yes"},
        {"PmsAddress=10.0.0.5:5010\nTls=1\n", "PmsCaFile="},
        {"ListenPort=5010\nTls=1\nPmsCaFile=/ca.pem\n", "CertificateFile="},
        {"ListenPort=5010\nTls=1\nPmsCaFile=/ca.pem\nCertificateFile=/c.pem\n",
         "CertificateFile=/c.pem"},
        {"PmsAddress=10.0.0.5:5010\nTls=1\nPmsCaFile=/ca.pem\nKeyFile=/k.pem\n", "KeyFile=/k.pem"},
    };
    // Load must throw FiasOptionsError, and reaching ADD_FAILURE means the lines were taken.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.Lines);
        WriteFile(path, std::string("[FiasOption]\n") + c.Lines);
        try {
            FiasOptions::Load(path);
            ADD_FAILURE() << "taken";
        } catch (const FiasOptionsError& e) {
            // Named is followed at once by the section and path, so it must be the whole key=value
            // as the message quotes it.
            EXPECT_NE(std::string(e.what()).find(std::string("The setting ") + c.Named +
                                                 " in [FiasOption] of " + path),
                      std::string::npos)
                << e.what();
        }
    }
}

// The section's refusal, whichever of its readers refuses: the link's own
// keys, or the desk's encoders (EncoderId, RemoteEncoders).
struct Refused {
    // Both error types carry Key and Value, so a test can check them apart from the message.
    std::string Message, Key, Value;
};
// FiasOptions is read first, so if it throws, EncoderDirectory is not read, and nullopt comes back
// only when both readers take the file.
std::optional<Refused> RefusalOf(const std::string& path) {
    try {
        FiasOptions::Load(path);
        EncoderDirectory::Load(path);
    } catch (const FiasOptionsError& e) {
        return Refused{e.what(), e.Key, e.Value};
    } catch (const EncoderSettingsError& e) {
        return Refused{e.what(), e.Key, e.Value};
    }
    return std::nullopt;
}

// Covered: a missing port, port 0, a missing host, an unbracketed IPv6 host, ports beyond the
// range, bad encoder entries, an unknown or unsupported code page, an unknown language and
// out-of-range times.
TEST(FiasOptions, ValueThatDoesNotReadStopsStartUpNamingSettingAndFile) {
    // Each line as the message names it.
    const char* const lines[] = {
        "PmsAddress=10.0.0.5",
        "PmsAddress=10.0.0.5:0",
        "PmsAddress=:5010",
        "PmsAddress=fe80::1:5010",
        "ListenPort=65536",
        "ListenPort=50x",
        "EncoderId=one",
        "EncoderId=-1",
        "RemoteEncoders=2:10.0.0.12:8886",
        "RemoteEncoders=2=10.0.0.12:8886,",
        "RemoteEncoders=1=10.0.0.12:8886",
        "RemoteEncoders=2=a:1,2=b:1",
        "CodePage=KLINGON",
        "CodePage=UTF-16",
        "FiasLanguage=de",
        "DepartureTime=12",
        "DepartureTime=24:00",
        "AnswerWithinMs=0",
        "AnswerWithinMs=9s",
    };
    TempDir dir;
    const std::string path = dir.File("Option.ini");
    // Each file holds one line only, so the message must quote that line unchanged as key=value.
    for (const char* line : lines) {
        WriteFile(path, std::string("[FiasOption]\r\n") + line + "\r\n");
        const auto refused = RefusalOf(path);
        ASSERT_TRUE(refused) << line << " taken";
        EXPECT_NE(refused->Message.find(std::string("The setting ") + line +
                                        " in [FiasOption] of " + path + " is invalid: "),
                  std::string::npos)
            << refused->Message;
    }
    // Connecting and listening together is refused even though each value reads.
    WriteFile(path, "[FiasOption]\nPmsAddress=10.0.0.5:5010\nListenPort=5010\n");
    EXPECT_THROW(FiasOptions::Load(path), FiasOptionsError);
}

// Each refusal in full, as the log and the window's box show it: the key,
// the value as written and what the key takes, a key's relation to the keys
// before it included.
TEST(FiasOptions, EachRefusalSaysWhatTheKeyTakes) {
    // The whole message is compared: The setting Key=Value in [FiasOption] of path is invalid:
    // Why.
    const struct {
        const char* Lines;
        const char* Key;
        const char* Value;
        const char* Why;
    } cases[] = {
        {"PmsAddress=10.0.0.5", "PmsAddress", "10.0.0.5",
         "an address is host:port, with a port from 1 to 65535"},
        {"ListenPort=0", "ListenPort", "0", "a port is a number from 1 to 65535"},
        {"ListenPort=5010\r\nPmsAddress=10.0.0.5:5010", "ListenPort", "5010",
         "PmsAddress is set as well; the link either connects or listens"},
        {"PmsAllowed=10.0.0.0/33", "PmsAllowed", "10.0.0.0/33",
         "each entry is an IPv4 address or a range such as 192.168.1.0/24, entries separated by "
         "commas"},
        {"EncoderId=2147483648", "EncoderId", "2147483648",
         "an encoder is a number from 0 to 2147483647"},
        {"RemoteEncoders=2:10.0.0.12:8886", "RemoteEncoders", "2:10.0.0.12:8886",
         "each entry is encoder=host:port, entries separated by commas"},
        {"EncoderId=5\r\nRemoteEncoders=1=a:1,5=b:1", "RemoteEncoders", "1=a:1,5=b:1",
         "encoder 5 is this desk's EncoderId"},
        {"RemoteEncoders=2=a:1, 02=b:1", "RemoteEncoders", "2=a:1, 02=b:1",
         "encoder 2 is named twice"},
        {"FiasLanguage=de", "FiasLanguage", "de", "the language is zh or en"},
        {"DepartureTime=23:60", "DepartureTime", "23:60", "a time is HH:MM, from 00:00 to 23:59"},
        {"AnswerWithinMs=600001", "AnswerWithinMs", "600001",
         "a time in milliseconds from 1 to 600000"},
    };
    TempDir dir;
    const std::string path = dir.File("Option.ini");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Lines);
        WriteFile(path, std::string("[FiasOption]\r\n") + c.Lines + "\r\n");
        const auto refused = RefusalOf(path);
        ASSERT_TRUE(refused) << "taken";
        EXPECT_EQ(refused->Message, std::string("The setting ") + c.Key + "=" + c.Value +
                                        " in [FiasOption] of " + path + " is invalid: " + c.Why +
                                        ".");
        EXPECT_EQ(refused->Key, c.Key);
        EXPECT_EQ(refused->Value, c.Value);
    }
}

// The desk's name and address are the section's too, taken as written: the
// address is read where the desks' registry needs it.
TEST(FiasOptions, DeskNameAndAddressAreReadAsWritten) {
    TempDir dir;
    const std::string path = dir.File("Option.ini");
    // The blanks in the name are kept, and the address is not checked by this reader.
    WriteFile(path, "[FiasOption]\r\nDeskName=front desk 2\r\nDeskAddress=10.0.0.12:8886\r\n");
    FiasOptions o = FiasOptions::Load(path);
    EXPECT_EQ(o.DeskName, "front desk 2");
    EXPECT_EQ(o.DeskAddress, "10.0.0.12:8886");
    WriteFile(path, "[FiasOption]\r\nDeskName=\r\n");
    o = FiasOptions::Load(path);
    EXPECT_EQ(o.DeskName, "");
    // A key that is absent reads as empty, just as an empty value does.
    EXPECT_EQ(o.DeskAddress, "");
}

TEST(RoomMap, DefaultRuleBothWays) {
    // Default rule: the number is trimmed and padded with zeros to at least four digits, the
    // building is 00, and the floor is the first two digits. So 208 becomes 0208 on floor 02, and
    // 12345678 is floor 12. Nine digits, inner blanks, letters or a sign give no room.
    const RoomMap rooms;
    const struct {
        const char* Number;
        std::optional<LockRoom> Room;
    } cases[] = {
        {"208", LockRoom{"00", "02", "0208"}},
        {"1201", LockRoom{"00", "12", "1201"}},
        {"7", LockRoom{"00", "00", "0007"}},
        {" 208 ", LockRoom{"00", "02", "0208"}},
        {"0208", LockRoom{"00", "02", "0208"}},
        {"12345678", LockRoom{"00", "12", "12345678"}},
        {"123456789", std::nullopt},
        {"", std::nullopt},
        {"A12", std::nullopt},
        {"20 8", std::nullopt},
        {"-208", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rooms.Find(c.Number), c.Room) << '"' << c.Number << '"';
    // The reverse drops leading zeros but keeps one digit, so 0000 gives 0, and lock rooms shorter
    // than four digits or with letters have no number.
    EXPECT_EQ(rooms.RoomNumber("0208"), "208");
    EXPECT_EQ(rooms.RoomNumber("0000"), "0");
    EXPECT_EQ(rooms.RoomNumber("12345"), "12345");
    EXPECT_EQ(rooms.RoomNumber("208"), std::nullopt); // the rule never makes fewer than four
    EXPECT_EQ(rooms.RoomNumber("A208"), std::nullopt);
}

TEST(RoomMap, FileMapsRoomsBothWays) {
    TempDir dir;
    // The header, the # comment and the blank line are skipped, and blanks around values are
    // trimmed.
    WriteFile(dir.File("FiasRooms.csv"), "\xEF\xBB\xBFRN,building,floor,room\r\n"
                                         "# the annex\r\n"
                                         "A12, 02, 01, 02010012\r\n"
                                         "\r\n"
                                         "208,01,02,01020208\r\n"
                                         "301,00,03,0208\r\n");
    const RoomMap rooms = RoomMap::Load(dir.File("FiasRooms.csv"));
    EXPECT_EQ(rooms.Find("A12"), (LockRoom{"02", "01", "02010012"}));
    EXPECT_EQ(rooms.Find("208"), (LockRoom{"01", "02", "01020208"}));
    // 209 is not in the file, so the default rule still serves it.
    EXPECT_EQ(rooms.Find("209"), (LockRoom{"00", "02", "0209"}));
    // 0208 is room 301's: the default rule must not give it to 0208 too.
    EXPECT_EQ(rooms.Find("0208"), std::nullopt);
    EXPECT_EQ(rooms.RoomNumber("02010012"), "A12");
    EXPECT_EQ(rooms.RoomNumber("0208"), "301");
    // The reverse also falls back to the default rule for lock rooms the file does not name.
    EXPECT_EQ(rooms.RoomNumber("0209"), "209");
    EXPECT_EQ(rooms.RoomNumber("01020208"), "208");

    // No file: the default rule.
    EXPECT_EQ(RoomMap::Load(dir.File("none.csv")).Find("208"), (LockRoom{"00", "02", "0208"}));
}

TEST(RoomMap, FileThatDoesNotReadStopsStartUpNamingTheLine) {
    const struct {
        const char* Content;
        const char* Where;
    } cases[] = {
        {"208,01,02\n", "line 1 "},
        {"# rooms\n208,01,02,0208,x\n", "line 2 "},
        {"208,01,02,0208\n208,01,02,0209\n", "line 2 "},
        {"208,01,02,0208\n209,01,02,0208\n", "line 2 "},
        {"208,01,02,012345678\n", "line 1 "},
        {"208,,02,0208\n", "line 1 "},
        {"208,01,02,\n", "line 1 "},
        {"208,01,02,02\x01"
         "8\n",
         "line 1 "},
    };
    TempDir dir;
    const std::string path = dir.File("FiasRooms.csv");
    for (const auto& c : cases) {
        WriteFile(path, c.Content);
        try {
            RoomMap::Load(path);
            ADD_FAILURE() << c.Content << " taken";
        } catch (const RoomMapError& e) {
            EXPECT_NE(std::string(e.what()).find(path + " " + c.Where), std::string::npos)
                << e.what();
        }
    }
    // A directory in place of the file is refused rather than read as no file.
    std::filesystem::create_directory(dir.File("dir.csv"));
    EXPECT_THROW(RoomMap::Load(dir.File("dir.csv")), RoomMapError);
}

} // namespace
} // namespace keyvane
