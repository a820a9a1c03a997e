// The one reader of a section that declares its keys, on sections of the
// test's own: how each kind reads in either style, the defaults, the
// problems, their order and their messages.
#include "settings/SettingsSection.h"
#include "settings/IniFile.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

using namespace keyvane;
using keyvane::test::TempDir;
using keyvane::test::WriteFile;

namespace {

// The fields start at values no declaration gives (-99, "left over") so a case can tell a field
// that ReadInto set to its default from one it left alone. Port and On are atomics, so the Integer
// and Flag readers must also take fields of that kind. UnreadPort starts filled, and the cases
// expect it back at nullopt whenever Port converts or is absent.
struct ProfileValues {
    std::int32_t Count = -99;
    std::atomic<std::int32_t> Port{-99};
    std::optional<std::string> UnreadPort = "left over";
    std::atomic<bool> On{false};
    std::string Name = "left over";
    std::string List;
};
using Profile = SettingsSection<ProfileValues>;

// Built once, as a function-local static, and returned by const reference. Count defaults to 7 and
// is ranged 0 to 100. Port defaults to 8886, has no range, and keeps a text it cannot convert in
// UnreadPort. Name is cut like any profile text, while List is read whole.
const Profile& ProfileSection() {
    static const Profile section(
        "Toy", SettingsStyle::Profile,
        {
            Profile::Integer("Count", &ProfileValues::Count, 7, SettingsRange{0, 100}),
            Profile::Integer("Port", &ProfileValues::Port, 8886)
                .KeepingUnread(&ProfileValues::UnreadPort),
            Profile::Flag("On", &ProfileValues::On, true),
            Profile::Text("Name", &ProfileValues::Name, "none"),
            Profile::WholeText("List", &ProfileValues::List, ""),
        });
    return section;
}

enum class Language { Chinese, English };

// These initial values are what strict reading leaves in place for an empty or absent key: Limit
// 50, PerClient 10 and Peer "anyone", as the last part of the strict test checks.
struct StrictValues {
    std::optional<std::string> Address;
    std::optional<std::uint16_t> Port;
    std::int32_t Limit = 50;
    std::int32_t PerClient = 10;
    Language Lang = Language::Chinese;
    std::string Peer = "anyone";
    std::string Cert, Key;
    bool Tls = false;
};
using Strict = SettingsSection<StrictValues>;

// Takes any text that holds a colon, unchanged; anything else gives nullopt, which the Parsed
// reader turns into the "not host:port" problem. For example "a:1" reads, and "nowhere" is
// refused.
std::optional<std::string> ReadAddress(std::string_view text) {
    if (text.find(':') == std::string_view::npos)
        return std::nullopt;
    return std::string(text);
}

// The order of the keys here is the order of the problems, whatever the file's order. Port's
// condition, Address being set, is weighed only after every key is read. So with
// "Limit=0\nAddress=a:1\nPort=5010", Port's condition problem still comes before Limit's range
// problem. Cert and Key each refuse themselves without the other.
const Strict& StrictSection() {
    static const Strict section(
        "Strict", SettingsStyle::Strict,
        {
            Strict::Parsed("Address", &StrictValues::Address, ReadAddress, "not host:port"),
            Strict::Number("Port", &StrictValues::Port, {1, 65535},
                           "a port is a number from 1 to 65535")
                .RefusedWhen([](const StrictValues& v) { return v.Address.has_value(); },
                             "Address is set as well"),
            Strict::Number("Limit", &StrictValues::Limit, {1, 1000}, "not a number from 1 to 1000"),
            Strict::Custom("PerClient",
                           [](std::string_view text, StrictValues& v) -> std::string {
                               // The upper bound is v.Limit as read so far, which depends on Limit
                               // being declared before PerClient. With Limit=20, PerClient=30
                               // fails the check and gives "not a number from 1 to 20".
                               const auto n = ReadDecimalIn(text, 1, v.Limit);
                               if (!n)
                                   return "not a number from 1 to " + std::to_string(v.Limit);
                               // Reached only when the number is within 1 to Limit, so the cast
                               // from ReadDecimalIn's result cannot change the value. The empty
                               // string returned next means the value is accepted.
                               v.PerClient = static_cast<std::int32_t>(*n);
                               return {};
                           }),
            Strict::Choice("Lang", &StrictValues::Lang,
                           {{"zh", Language::Chinese}, {"en", Language::English}},
                           "the language is zh or en"),
            Strict::Checked("Peer", &StrictValues::Peer,
                            [](std::string_view text) -> std::string {
                                // A non-empty return is the refusal text; an empty one accepts the
                                // text, which Checked then stores in Peer.
                                return text == "nobody" ? "nobody is no peer" : "";
                            }),
            Strict::Text("Cert", &StrictValues::Cert)
                .RefusedWhen([](const StrictValues& v) { return v.Key.empty(); },
                             "it needs Key beside it"),
            Strict::Text("Key", &StrictValues::Key)
                .RefusedWhen([](const StrictValues& v) { return v.Cert.empty(); },
                             "it needs Cert beside it"),
            Strict::Flag("Tls", &StrictValues::Tls, false),
        });
    return section;
}

// Keeps only the message texts, in the problems' order, so a whole list can be compared at once.
std::vector<std::string> Messages(const std::vector<SettingsProblem>& problems) {
    std::vector<std::string> messages;
    for (const SettingsProblem& p : problems)
        messages.push_back(p.Message);
    return messages;
}

// Keeps, in order, the keys of the problems of the one kind asked for.
std::vector<std::string> KeysOfKind(const std::vector<SettingsProblem>& problems,
                                    SettingsProblem::Kind kind) {
    std::vector<std::string> keys;
    for (const SettingsProblem& p : problems)
        if (p.What == kind)
            keys.push_back(p.Key);
    return keys;
}

} // namespace

// Profile rules: absent and unconverted values read as the declared default
// without a word (a kept text for the reader that refuses it itself), an
// empty text is a text, a number out of its range is kept and named with
// its value as read, and a text is cut at 2047 characters unless read whole.
TEST(SettingsSection, ProfileKindsReadByTheProfileRules) {
    TempDir dir;
    const std::string path = dir.File("Option.ini");
    // The middle of each profile message. A full message reads "The setting Key=value in <path> is
    // invalid: <rule>.", with the value shown as it was read.
    const std::string in = " in " + path + " is invalid: ";
    const std::string longText(3000, 'x');
    // Traces: "0x1F" reads 31, and "  9001" is trimmed to 9001. "On=2" is on, being non-zero.
    // Lower-case section and keys still match. An empty number or flag is unread and takes its
    // default, while an empty Name is the text "". 99999999999 does not fit in 32 bits, so Port
    // stays 8886 and the text goes to UnreadPort. Count=101 is kept but named as a problem.
    // "$7FFFFFFF" reads 2147483647 and is named by that value. A zero byte shows as #0 in the
    // message.
    const struct {
        std::string body;
        std::int32_t count, port;
        std::optional<std::string> unreadPort;
        bool on;
        std::string name;
        std::vector<std::string> unread, stops; // problems: silent, and those that stop start-up
    } cases[] = {
        {"", 7, 8886, std::nullopt, true, "none", {}, {}},
        {"[Toy]\nCount=0x1F\nPort=  9001\nOn=2\nName= spaced out \n",
         31,
         9001,
         std::nullopt,
         true,
         "spaced out",
         {},
         {}},
        {"[toy]\nCOUNT=\nport=\non=\nname=\n", 7, 8886, "", true, "", {"Count", "Port", "On"}, {}},
        {"[Toy]\nPort=99999999999\nOn=yes\n",
         7,
         8886,
         "99999999999",
         true,
         "none",
         {"Port", "On"},
         {}},
        {"[Toy]\nCount=101\nOn=0\n",
         101,
         8886,
         std::nullopt,
         false,
         "none",
         {},
         {"The setting Count=101" + in + "Count is a number from 0 to 100."}},
        {"[Toy]\nCount=$7FFFFFFF\n",
         2147483647,
         8886,
         std::nullopt,
         true,
         "none",
         {},
         {"The setting Count=2147483647" + in + "Count is a number from 0 to 100."}},
        {std::string("[Toy]\nCount=-1\nName=a\0b\n", 24),
         -1,
         8886,
         std::nullopt,
         true,
         std::string("a\0b", 3),
         {},
         {"The setting Count=-1" + in + "Count is a number from 0 to 100.",
          "The setting Name=a#0b" + in + "it holds a zero byte."}},
        {"[Toy]\nName=" + longText + "\nList=" + longText + "\n",
         7,
         8886,
         std::nullopt,
         true,
         longText.substr(0, IniFile::MaxValueLength),
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 60));
        WriteFile(path, c.body);
        // A fresh value struct each time, so no case sees the last case's fields.
        ProfileValues v;
        const auto problems = ProfileSection().ReadInto(IniFile(path), v);
        EXPECT_EQ(v.Count, c.count);
        EXPECT_EQ(v.Port, c.port);
        EXPECT_EQ(v.UnreadPort, c.unreadPort);
        EXPECT_EQ(v.On, c.on);
        EXPECT_EQ(v.Name, c.name);
        // Unread problems are silent and only their keys are compared; every other kind must match
        // its message word for word.
        EXPECT_EQ(KeysOfKind(problems, SettingsProblem::Kind::Unread), c.unread);
        std::vector<std::string> stops;
        for (const SettingsProblem& p : problems)
            if (p.What != SettingsProblem::Kind::Unread)
                stops.push_back(p.Message);
        EXPECT_EQ(stops, c.stops);
        // Problems, given only the file, must find as many problems as ReadInto does on the same
        // file.
        EXPECT_EQ(ProfileSection().Problems(IniFile(path)).size(), problems.size());
    }
    // Whole, however long.
    WriteFile(path, "[Toy]\nList=" + longText + "\n");
    // This struct is reused on purpose, so that what one reading leaves behind can be seen by the
    // next.
    ProfileValues v;
    ProfileSection().ReadInto(IniFile(path), v);
    EXPECT_EQ(v.List, longText);
    // A second reading gives the defaults again, not the values of the first.
    WriteFile(path, "[Toy]\nCount=3\nPort=x\nOn=0\nName=n\n");
    // This reading sets non-default values, and Port=x leaves "x" in UnreadPort. The next reading,
    // of an empty section, must then put every field back to its default, UnreadPort included.
    ProfileSection().ReadInto(IniFile(path), v);
    WriteFile(path, "[Toy]\n");
    ProfileSection().ReadInto(IniFile(path), v);
    EXPECT_EQ(v.Count, 7);
    EXPECT_EQ(v.Port, 8886);
    EXPECT_EQ(v.UnreadPort, std::nullopt);
    EXPECT_TRUE(v.On);
    EXPECT_EQ(v.Name, "none");
}

// Strict sections: a value read whole, an empty one keeps the field; a value
// that does not read is refused with its rule, the key's conditions weighed
// once every key is read and only for values that read; the problems in the
// keys' order whatever the file's.
TEST(SettingsSection, StrictKindsRefuseWhatDoesNotReadInTheKeysOrder) {
    TempDir dir;
    const std::string path = dir.File("Option.ini");
    // The middle of each strict message, which adds the section's name in brackets before the
    // path.
    const std::string of = " in [Strict] of " + path + " is invalid: ";
    // Empty values raise nothing and keep the field. "+5" and "50x" are refused, because a strict
    // number is digits only. A flag is only 0 or 1, so "yes" is refused here, where a profile flag
    // would read it as unread. A condition counts only for a value that read: Port=0 fails its
    // range, so its Address condition is never named, and Address=nowhere does not read, so
    // Port=5010 is not refused for it. The bytes 0 and 1 show as #0 and #1.
    const struct {
        std::string lines;
        std::vector<std::string> problems;
    } cases[] = {
        {"", {}},
        {"Address=\nPort=\nLimit=\nLang=\nPeer=\nCert=\n", {}},
        {"Port=0", {"The setting Port=0" + of + "a port is a number from 1 to 65535."}},
        {"Port=+5", {"The setting Port=+5" + of + "a port is a number from 1 to 65535."}},
        {"Port=50x", {"The setting Port=50x" + of + "a port is a number from 1 to 65535."}},
        {"Port=65536", {"The setting Port=65536" + of + "a port is a number from 1 to 65535."}},
        {"Limit=20\nPerClient=30",
         {"The setting PerClient=30" + of + "not a number from 1 to 20."}},
        {"Lang=de", {"The setting Lang=de" + of + "the language is zh or en."}},
        {"Peer=nobody", {"The setting Peer=nobody" + of + "nobody is no peer."}},
        {"Tls=yes", {"The setting Tls=yes" + of + "a flag is 0 (off) or 1 (on)."}},
        {"Key=k.pem\nPort=0\nAddress=a:1",
         {"The setting Port=0" + of + "a port is a number from 1 to 65535.",
          "The setting Key=k.pem" + of + "it needs Cert beside it."}},
        {"Cert=c.pem\nKey=k.pem", {}},
        {"Address=a:1\nPort=5010", {"The setting Port=5010" + of + "Address is set as well."}},
        {"Limit=0\nAddress=a:1\nPort=5010",
         {"The setting Port=5010" + of + "Address is set as well.",
          "The setting Limit=0" + of + "not a number from 1 to 1000."}},
        {"Address=nowhere\nPort=5010", {"The setting Address=nowhere" + of + "not host:port."}},
        {std::string("Peer=a\0b\x01"
                     "c",
                     11),
         {"The setting Peer=a#0b#1c" + of + "it holds a zero byte."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        // Every case is wrapped in a [Strict] header with CRLF line ends, so the reader must drop
        // the carriage return. A case without its own final newline still gets one.
        WriteFile(path, "[Strict]\r\n" + c.lines + "\r\n");
        StrictValues v;
        EXPECT_EQ(Messages(StrictSection().ReadInto(IniFile(path), v)), c.problems);
    }

    // Names match without case, spaces around the key and value are trimmed, and "EN" picks the
    // "en" choice. "0020" reads as 20, which PerClient=20 then meets exactly. The 3000-character
    // Peer comes back whole, since strict texts are not cut at 2047.
    WriteFile(path, "[STRICT]\nport = 5010 \nlang=EN\nLimit=0020\nPerClient=20\nTls=1\nPeer=" +
                        std::string(3000, 'p') + "\n");
    StrictValues v;
    EXPECT_TRUE(StrictSection().ReadInto(IniFile(path), v).empty());
    EXPECT_EQ(v.Port, 5010);
    EXPECT_EQ(v.Lang, Language::English);
    EXPECT_EQ(v.Limit, 20);
    EXPECT_EQ(v.PerClient, 20);
    EXPECT_EQ(v.Peer.size(), 3000u);
    EXPECT_EQ(v.Address, std::nullopt);
    EXPECT_TRUE(v.Tls);
    // Empty or absent: what the field held.
    WriteFile(path, "[Strict]\nLimit=\n");
    // Only Limit is present, and it is empty; it keeps 50, and PerClient keeps 10, so the custom
    // reader was not called.
    StrictValues fresh;
    EXPECT_TRUE(StrictSection().ReadInto(IniFile(path), fresh).empty());
    EXPECT_EQ(fresh.Limit, 50);
    EXPECT_EQ(fresh.PerClient, 10);
    EXPECT_EQ(fresh.Peer, "anyone");
}

TEST(SettingsSection, DeclaresItsKeysAndTheirRanges) {
    // Used through the SettingsDeclaration base, to see what a section reports about itself
    // without reading a file.
    const SettingsDeclaration& profile = ProfileSection();
    EXPECT_EQ(profile.Name(), "Toy");
    EXPECT_EQ(profile.Style(), SettingsStyle::Profile);
    // Key names match without case, but only as a whole: "Lis" is not "List".
    EXPECT_TRUE(profile.Declares("COUNT"));
    EXPECT_TRUE(profile.Declares("List"));
    EXPECT_FALSE(profile.Declares("Lis"));
    // The rule comes without the final period that the full message adds, and both ends of the
    // range are allowed. The text is empty for a value in range, or for a key declared without a
    // range.
    EXPECT_EQ(profile.RangeProblem("Count", 101), "Count is a number from 0 to 100");
    EXPECT_EQ(profile.RangeProblem("Count", -1), "Count is a number from 0 to 100");
    EXPECT_EQ(profile.RangeProblem("Count", 100), "");
    EXPECT_EQ(profile.RangeProblem("Port", 99999999), ""); // no range
    // A strict key gives the rule text it was declared with, not one made up from its range.
    EXPECT_EQ(StrictSection().RangeProblem("Port", 0), "a port is a number from 1 to 65535");
}
