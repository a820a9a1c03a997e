// The HTTP API's parts that need no socket: the body reader, the tokens and
// their file, the [HttpOption] settings, the problem texts and their
// language, and the idempotency keys in the SQLite record store.

#include "http/HttpKeyBody.h"
#include "http/HttpOptions.h"
#include "http/HttpProblem.h"
#include "http/HttpRefusalLog.h"
#include "http/HttpTokens.h"
#include "log/LogFile.h"
#include "records/DoorlockRecordManager.h"
#include "records/SqliteDatabase.h"
#include "records/SqliteRecordStore.h"
#include "support/FixedClock.h"
#include "support/LogFiles.h"
#include "support/Sql.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace keyvane::test {
namespace {

// Reads one body with every field set and checks each field. The room given as a plain string
// lands in the string alternative of Room. The checkIn has no seconds, yet it equals the same hour
// as a checkOut that has them, so both time forms are read.
TEST(HttpKeyBodyTest, AWholeBodyReads) {
    const auto read = ReadHttpKeyBody(
        R"({"encoder": 2, "room": "208", "checkOut": "2026-12-17T12:00:00",
            "checkIn": "2026-12-15T14:00", "copy": true, "guest": "Meier 麦尔", "registerId": "4711"})");
    ASSERT_TRUE(std::holds_alternative<HttpKeyBody>(read));
    const HttpKeyBody& body = std::get<HttpKeyBody>(read);
    EXPECT_EQ(body.Encoder, 2);
    EXPECT_EQ(std::get<std::string>(body.Room), "208");
    EXPECT_EQ(body.CheckOut, At(2026, 12, 17, 12));
    EXPECT_EQ(body.CheckIn, At(2026, 12, 15, 14));
    EXPECT_TRUE(body.Copy);
    // The guest's mixed-script text must come back byte for byte, not folded or escaped.
    EXPECT_EQ(body.Guest, "Meier 麦尔");
    EXPECT_EQ(body.RegisterId, "4711");

    // A room may instead be an object of three code strings. It then lands in the HttpRoomCodes
    // alternative, checked here by joining its parts.
    const auto codes = ReadHttpKeyBody(
        R"({"encoder": 1, "room": {"building": "00", "floor": "02", "room": "0208"},
            "checkOut": "2026-12-17T12:00:00"})");
    ASSERT_TRUE(std::holds_alternative<HttpKeyBody>(codes));
    const auto& room = std::get<HttpRoomCodes>(std::get<HttpKeyBody>(codes).Room);
    EXPECT_EQ(room.Building + "|" + room.Floor + "|" + room.Room, "00|02|0208");
    // checkIn and copy are left out here, and the body still reads: checkIn comes back empty and
    // copy comes back false.
    EXPECT_FALSE(std::get<HttpKeyBody>(codes).CheckIn);
    EXPECT_FALSE(std::get<HttpKeyBody>(codes).Copy);
}

// Concatenates `text` `times` times; a count of zero or less gives an empty string.
std::string Repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

// The document's maxLength counts characters: 200 of three bytes each read.
TEST(HttpKeyBodyTest, TextsAreBoundInCharacters) {
    // "麦" is three bytes in UTF-8 and "é" two, so these are 600 and 400 bytes but 200 characters
    // each. The read must still succeed, so the bound is on characters.
    const std::string name = Repeated("麦", 200), number = Repeated("é", 200);
    const auto read = ReadHttpKeyBody(
        R"({"encoder": 1, "room": "208", "checkOut": "2026-12-17T12:00:00", "guest": ")" + name +
        R"(", "registerId": ")" + number + "\"}");
    // The HttpFieldError alternative is only touched in the failure message, which runs only when
    // the read did not give an HttpKeyBody.
    ASSERT_TRUE(std::holds_alternative<HttpKeyBody>(read))
        << std::get<HttpFieldError>(read).Field << ": " << std::get<HttpFieldError>(read).Why;
    EXPECT_EQ(std::get<HttpKeyBody>(read).Guest, name);
    EXPECT_EQ(std::get<HttpKeyBody>(read).RegisterId, number);
}

// Each case must come back as an HttpFieldError naming the offending field. Field is empty when
// the text is no JSON object at all: empty, cut short, or an array.
TEST(HttpKeyBodyTest, WhatDoesNotReadIsRefusedNamingTheField) {
    // Supplies a valid room and checkOut and closes the object, so each case built on it is wrong
    // only in what it puts before.
    const std::string tail = R"(, "room": "208", "checkOut": "2026-12-17T12:00:00"})";
    // An encoder must be a positive integer within range: zero, a string, 1.5 and an over-long
    // number are all refused. Unknown keys are named as they stand, and keys inside room get a
    // "room." prefix. A checkOut must use the T form, be a real calendar day and lie within a
    // bounded span. A checkIn equal to or after checkOut is blamed on checkOut.
    const struct {
        std::string Body;
        const char* Field;
    } cases[] = {
        {"", ""},
        {"{\"encoder\": 1", ""},
        {"[1, 2]", ""},
        {R"({"encoder": 0)" + tail, "encoder"},
        {R"({"encoder": "1")" + tail, "encoder"},
        {R"({"encoder": 1.5)" + tail, "encoder"},
        {R"({"encoder": 99999999999)" + tail, "encoder"},
        {R"({"encoder": 1, "colour": "red")" + tail, "colour"},
        {R"({"encoder": 1, "room": "", "checkOut": "2026-12-17T12:00:00"})", "room"},
        {R"({"encoder": 1, "room": 208, "checkOut": "2026-12-17T12:00:00"})", "room"},
        {R"({"encoder": 1, "room": {"floor": "02", "room": "0208"}, "checkOut": "2026-12-17T12:00:00"})",
         "room.building"},
        {R"({"encoder": 1, "room": {"building": "00", "floor": "02", "room": "0208", "wing": "A"},
             "checkOut": "2026-12-17T12:00:00"})",
         "room.wing"},
        {R"({"encoder": 1, "room": "208", "checkOut": "2026-12-17 12:00:00"})", "checkOut"},
        {R"({"encoder": 1, "room": "208", "checkOut": "2026-02-30T12:00:00"})", "checkOut"},
        {R"({"encoder": 1, "room": "208", "checkOut": "2100-01-01T12:00:00"})", "checkOut"},
        {R"({"encoder": 1, "room": "208", "checkOut": "1999-12-31T12:00:00"})", "checkOut"},
        {R"({"encoder": 1, "room": "208"})", "checkOut"},
        {R"({"room": "208", "checkOut": "2026-12-17T12:00:00"})", "encoder"},
        {R"({"encoder": 1, "checkOut": "2026-12-17T12:00:00"})", "room"},
        {R"({"encoder": 1, "copy": "yes")" + tail, "copy"},
        {R"({"encoder": 1, "guest": 7)" + tail, "guest"},
        {R"({"encoder": 1, "registerId": ")" + std::string(201, 'x') + "\"" + tail, "registerId"},
        {R"({"encoder": 1, "checkIn": "2026-12-17T12:00:00")" + tail, "checkOut"},
        {R"({"encoder": 1, "checkIn": "2026-12-18T12:00:00")" + tail, "checkOut"},
        // A field twice is refused, not read as the last of them.
        {R"({"encoder": 1, "guest": "Meier", "guest": "Weber")" + tail, "guest"},
        {R"({"encoder": 1, "encoder": 2)" + tail, "encoder"},
        {R"({"encoder": 1, "room": {"building": "00", "floor": "02", "floor": "03", "room": "0208"},
             "checkOut": "2026-12-17T12:00:00"})",
         "room.floor"},
        // Characters counted, not bytes: 201 of them are too many.
        {R"({"encoder": 1, "guest": ")" + Repeated("麦", 201) + "\"" + tail, "guest"},
    };
    // Every case passes through the same reader.
    for (const auto& c : cases) {
        const auto read = ReadHttpKeyBody(c.Body);
        ASSERT_TRUE(std::holds_alternative<HttpFieldError>(read)) << c.Body;
        EXPECT_EQ(std::get<HttpFieldError>(read).Field, c.Field) << c.Body;
        // Besides the field, each refusal must carry a reason text.
        EXPECT_FALSE(std::get<HttpFieldError>(read).Why.empty());
    }
}

// Add returns the plain token, and scopes combine with bitwise OR. Only a hash of the token may
// reach the saved file.
TEST(HttpTokensTest, AddedTokensAreFoundByTheirScopesAndKeptOnlyHashed) {
    TempDir dir;
    const std::string path = dir.File("HttpTokens.ini");
    HttpTokens tokens;
    const std::string kiosk = tokens.Add("kiosk-1", ScopeKeys | ScopeRead);
    const std::string monitor = tokens.Add("monitor", ScopeStatus);
    // 32 hexadecimal characters carry 128 bits.
    EXPECT_GE(kiosk.size(), 32u); // 128 bits at least, in hexadecimal
    EXPECT_NE(kiosk, monitor);
    // A name already taken and a name with a space both throw, and neither adds an entry.
    EXPECT_THROW(tokens.Add("kiosk-1", ScopeKeys), HttpTokensError);
    EXPECT_THROW(tokens.Add("bad name", ScopeKeys), HttpTokensError);
    tokens.Save(path);

    const std::string text = ReadFile(path);
    // The plain token never appears in the file. Its section lists the scopes comma-separated and
    // the value of HttpTokens::Hash.
    EXPECT_EQ(text.find(kiosk), std::string::npos);
    EXPECT_NE(text.find("[kiosk-1]\nScopes=keys,read\nHash=" + HttpTokens::Hash(kiosk)),
              std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // All group and other permission bits must be clear.
    EXPECT_EQ(st.st_mode & 077, 0u) << "only its owner reads the token file";

    // Load gives back what Save wrote, and Find takes the plain token and hashes it for the
    // lookup.
    const HttpTokens read = HttpTokens::Load(path);
    ASSERT_NE(read.Find(kiosk), nullptr);
    EXPECT_EQ(read.Find(kiosk)->Name, "kiosk-1");
    EXPECT_EQ(read.Find(monitor)->Scopes, unsigned(ScopeStatus));
    // A token with one extra character misses, and so does an empty one.
    EXPECT_EQ(read.Find(kiosk + "x"), nullptr);
    EXPECT_EQ(read.Find(""), nullptr);
}

// HttpTokenFile follows a path and reports through the callback. Each Find picks up changes to the
// file without any explicit reload call.
TEST(HttpTokensTest, TheServersFileIsReadAgainWhenItChanges) {
    TempDir dir;
    const std::string path = dir.File("HttpTokens.ini");
    std::vector<std::string> said;
    // The file does not exist yet when the HttpTokenFile is made.
    HttpTokenFile file(path, [&](const std::string& line) { said.push_back(line); }); // none yet
    // A missing file is neither a hit nor unreadable, so it counts as a file with no tokens.
    EXPECT_FALSE(file.Find("kv_anything").Found);
    EXPECT_FALSE(file.Find("kv_anything").Unreadable);
    // Two lookups of the missing file produced a single message.
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said.back().find("holds no token"), std::string::npos) << said.back();

    HttpTokens tokens;
    const std::string token = tokens.Add("kiosk", ScopeKeys);
    tokens.Save(path);
    // The very next Find sees the token that was just saved.
    ASSERT_TRUE(file.Find(token).Found);
    EXPECT_EQ(file.Find(token).Found->Name, "kiosk");
    // The message counts the clients that were read.
    EXPECT_NE(said.back().find("read: 1 client"), std::string::npos) << said.back();

    tokens.Remove("kiosk");
    tokens.Save(path);
    // A removal takes effect on the next lookup in the same way.
    EXPECT_FALSE(file.Find(token).Found);

    // A file that stops reading lets nobody in, says why once, and is not
    // taken for a file without tokens.
    const std::string again = tokens.Add("kiosk", ScopeKeys);
    tokens.Save(path);
    ASSERT_TRUE(file.Find(again).Found);
    WriteFile(path, ReadFile(path) + "[broken\n");
    // Messages are counted from here to check how many lines the broken file causes.
    const std::size_t before = said.size();
    for (int i = 0; i < 3; ++i) {
        const auto lookup = file.Find(again);
        EXPECT_FALSE(lookup.Found);
        EXPECT_TRUE(lookup.Unreadable);
    }
    // Three failing lookups of one unchanged broken file yield one message.
    ASSERT_EQ(said.size(), before + 1) << "said once per change";
    EXPECT_NE(said.back().find("does not read"), std::string::npos) << said.back();
    EXPECT_NE(said.back().find("line 4"), std::string::npos) << said.back();

    // Emptied: said, whichever look comes first.
    WriteFile(path, "");
    // An empty file counts as readable but with no tokens. The next lookup says so, whichever
    // lookup comes first.
    EXPECT_FALSE(file.Find(again).Unreadable);
    EXPECT_NE(said.back().find("holds no token"), std::string::npos) << said.back();
}

// A chown or a chmod alone can make the file read for the server: it is
// read again after either, though not a byte of it changed.
TEST(HttpTokensTest, AChangeOfOwnerOrModeAloneIsNoticed) {
    TempDir dir;
    const std::string path = dir.File("HttpTokens.ini");
    HttpTokens tokens;
    const std::string token = tokens.Add("kiosk", ScopeKeys);
    tokens.Save(path);
    // Counts the reports, each taken as one reading of the file.
    int readings = 0;
    HttpTokenFile file(path, [&](const std::string&) { ++readings; });
    ASSERT_TRUE(file.Find(token).Found);
    // The first lookup reads the file once.
    ASSERT_EQ(readings, 1);
    // Past the file system's time stamp resolution, so that only the
    // change itself can tell.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The mode goes from 0600 to 0640; the content stays the same.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    EXPECT_TRUE(file.Find(token).Found);
    EXPECT_EQ(readings, 2) << "a chmod is noticed";
    // Changing the owner needs root, so outside root this part is skipped and the count stays at
    // 2.
    if (::geteuid() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        EXPECT_TRUE(file.Find(token).Found);
        EXPECT_EQ(readings, 3) << "a chown is noticed";
    }
}

// Written as root into a folder of the service's user, the file is that
// user's; its mode is kept; a link planted beside it or in its place is
// never written through.
TEST(HttpTokensTest, SavedFileKeepsTheFoldersOwnerAndItsModeAndFollowsNoLink) {
    // Save may run as a different user from the folder's owner. The saved file must get the
    // folder's owner, a first file gets mode 0600, a later save keeps whatever mode the file has,
    // and symbolic links are not written through.
    TempDir dir;
    const std::string home = dir.File("home");
    // The home folder gets mode 0750, owned by the test's user unless root hands it on below.
    ASSERT_EQ(::mkdir(home.c_str(), 0750), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        // As root the folder goes to another uid and gid, so Save must give the file to them
        // rather than to root.
        ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    }
    const std::string path = home + "/HttpTokens.ini";
    HttpTokens tokens;
    tokens.Add("kiosk", ScopeKeys);
    tokens.Save(path);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    // A new file gets 0600, with no group or other access.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (root) {
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
    // After a chmod to 0640, the next save must keep 0640 rather than reset it to 0600.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    tokens.Add("monitor", ScopeStatus);
    tokens.Save(path);
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the mode it had";

    // A link where the old writer put its new file: left alone, and the
    // file it points at too.
    const std::string elsewhere = dir.File("elsewhere");
    WriteFile(elsewhere, "not the tokens\n");
    // A link planted at the ".new" name beside the file points elsewhere. The save must neither
    // write through it nor fail because of it.
    ASSERT_EQ(::symlink(elsewhere.c_str(), (path + ".new").c_str()), 0);
    tokens.Add("third", ScopeRead);
    tokens.Save(path);
    EXPECT_EQ(ReadFile(elsewhere), "not the tokens\n");
    // The save still worked: all three entries read back.
    EXPECT_EQ(HttpTokens::Load(path).Entries().size(), 3u);
    // A link in the file's own place is refused, nothing written.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    // With the file itself replaced by a link, Save must throw and leave the link's target
    // untouched.
    ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
    EXPECT_THROW(tokens.Save(path), HttpTokensError);
    EXPECT_EQ(ReadFile(elsewhere), "not the tokens\n");
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // No new file of a failed save is left behind.
    std::size_t files = 0;
    // Counts what is left in the folder after the failed save.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home))
        ++files;
    // Two entries are the two links, so the failed save left no file of its own behind.
    EXPECT_EQ(files, 2u) << "HttpTokens.ini and HttpTokens.ini.new, the links";
}

// Every malformed text throws HttpTokensError, and its message names the line at fault.
TEST(HttpTokensTest, AFileThatDoesNotReadNamesTheLine) {
    const std::string hash(64, 'a');
    const struct {
        std::string Text;
        const char* Line;
    } cases[] = {
        {"Scopes=keys\n", "line 1"},
        {"[a]\nScopes=keys\nHash=" + hash + "\n[a]\nScopes=keys\nHash=" + hash, "line 4"},
        {"[a]\nScopes=keys\n", "line 1"},
        {"[a]\nHash=" + hash + "\n", "line 1"},
        {"[a]\nScopes=keys,write\nHash=" + hash, "line 2"},
        {"[a]\nScopes=keys\nHash=abc\n", "line 3"},
        {"[a]\nScopes=keys\nHash=" + std::string(64, 'A'), "line 3"},
        {"[a]\nScopes=keys\nHash=" + hash + "\nColour=red", "line 4"},
        {"[a b]\n", "line 1"},
        {"[]\n", "line 1"},
        {"[a]\nScopes\n", "line 2"},
    };
    for (const auto& c : cases) {
        try {
            HttpTokens::Read(c.Text);
            // Reaching this line means Read took text it must refuse.
            ADD_FAILURE() << "read: " << c.Text;
        } catch (const HttpTokensError& e) {
            EXPECT_NE(std::string(e.what()).find(c.Line), std::string::npos)
                << e.what() << " for " << c.Text;
        }
    }
    // Comments, blanks and CR LF line ends are fine.
    const HttpTokens fine =
        HttpTokens::Read("; clients\r\n\r\n[a]\r\nScopes = read , status\r\nHash=" + hash + "\r\n");
    ASSERT_EQ(fine.Entries().size(), 1u);
    EXPECT_EQ(fine.Entries()[0].Scopes, unsigned(ScopeRead | ScopeStatus));
}

// Without an [HttpOption] section the API is not wanted. TokensFile then defaults to
// HttpTokens.ini inside the folder passed as the second argument.
TEST(HttpOptionsTest, SettingsAndTheirRefusals) {
    TempDir dir;
    const std::string ini = dir.File("Option.ini");
    WriteFile(ini, "[DoorlockOption]\r\n");
    const HttpOptions off = HttpOptions::Load(ini, dir.Path());
    EXPECT_FALSE(off.Wanted());
    EXPECT_EQ(off.TokensFile, dir.File("HttpTokens.ini"));

    const struct {
        std::string Lines;
        // Loopback addresses and localhost are taken without TLS. Wildcard addresses need both
        // CertificateFile and KeyFile. Either file alone is refused, and so is a missing or
        // out-of-range port.
        const char* Refused; // "" when it reads
    } cases[] = {
        {"Listen=127.0.0.1:8887", ""},
        {"Listen=[::1]:8887", ""},
        {"Listen=localhost:8887", ""},
        {"Listen=0.0.0.0:8887", "Listen=0.0.0.0:8887"},
        {"Listen=[::]:8887", "Listen=[::]:8887"},
        {"Listen=0.0.0.0:8887\r\nCertificateFile=c.pem\r\nKeyFile=k.pem", ""},
        {"Listen=127.0.0.1:8887\r\nCertificateFile=c.pem", "CertificateFile=c.pem"},
        {"Listen=127.0.0.1:8887\r\nKeyFile=k.pem", "KeyFile=k.pem"},
        {"Listen=127.0.0.1", "Listen=127.0.0.1"},
        {"Listen=127.0.0.1:99999", "Listen=127.0.0.1:99999"},
        {"Listen=127.0.0.1:8887\r\nRequestTimeoutMs=fast", "RequestTimeoutMs=fast"},
        {"Listen=127.0.0.1:8887\r\nMaxConnections=0", "MaxConnections=0"},
    };
    // Each case rewrites the whole file, so no earlier case's lines carry over.
    for (const auto& c : cases) {
        WriteFile(ini, "[HttpOption]\r\n" + c.Lines + "\r\n");
        try {
            const HttpOptions o = HttpOptions::Load(ini, dir.Path());
            EXPECT_STREQ(c.Refused, "") << c.Lines;
            // Every accepted case uses port 8887, so a wrong parse of the port shows up here.
            EXPECT_EQ(o.Port, 8887) << c.Lines;
        } catch (const HttpOptionsError& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("The setting ") + c.Refused),
                      std::string::npos)
                << e.what();
            // Reaching the handler for a case that should read fails here.
            EXPECT_STRNE(c.Refused, "") << e.what();
        }
    }
}

// Each refusal in full: the key, the value as written and what it takes; a
// bound that another key sets is that key's value.
TEST(HttpOptionsTest, EachRefusalSaysWhatTheKeyTakes) {
    TempDir dir;
    const std::string ini = dir.File("Option.ini");
    const struct {
        const char* Lines;
        const char* Setting;
        const char* Why;
    } cases[] = {
        {"Listen=127.0.0.1", "Listen=127.0.0.1", "not host:port"},
        {"Listen=0.0.0.0:8887", "Listen=0.0.0.0:8887",
         "without CertificateFile and KeyFile the API serves only on a loopback address"},
        {"CertificateFile=c.pem", "CertificateFile=c.pem", "it needs KeyFile beside it"},
        {"KeyFile=k.pem\r\nListen=0.0.0.0:8887", "KeyFile=k.pem",
         "it needs CertificateFile beside it"},
        {"RequestTimeoutMs=99", "RequestTimeoutMs=99", "not a number from 100 to 3600000"},
        {"MaxConnections=1000001", "MaxConnections=1000001", "not a number from 1 to 1000000"},
        {"MaxConnectionsPerClient=16001", "MaxConnectionsPerClient=16001",
         "not a number from 1 to 16000"},
        {"MaxConnectionsPerClient=101\r\nMaxConnections=100", "MaxConnectionsPerClient=101",
         "not a number from 1 to 100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Lines);
        WriteFile(ini, std::string("[HttpOption]\r\n") + c.Lines + "\r\n");
        try {
            HttpOptions::Load(ini, dir.Path());
            ADD_FAILURE() << "taken";
        } catch (const HttpOptionsError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("The setting ") + c.Setting +
                                                 " in [HttpOption] of " + ini +
                                                 " is invalid: " + c.Why + ".");
        }
    }
    // A per-client limit equal to MaxConnections is accepted, and an absolute TokensFile is taken
    // as written.
    WriteFile(ini, "[HttpOption]\r\nTokensFile=/etc/keyvane/tokens.ini\r\nMaxConnections=100\r\n"
                   "MaxConnectionsPerClient=100\r\n");
    const HttpOptions o = HttpOptions::Load(ini, dir.Path());
    EXPECT_EQ(o.TokensFile, "/etc/keyvane/tokens.ini");
    EXPECT_EQ(o.MaxConnections, 100);
    EXPECT_EQ(o.MaxConnectionsPerClient, 100);
    // When RequestTimeoutMs is absent it defaults to 30000.
    EXPECT_EQ(o.RequestTimeoutMs, 30000);
}

// The language is chosen from an Accept-Language header, falling back to the given one.
TEST(HttpProblemTest, ChineseOrEnglishByAcceptLanguage) {
    const struct {
        const char* Header;
        HttpLanguage Fallback, Chosen;
    } cases[] = {
        {"", HttpLanguage::Chinese, HttpLanguage::Chinese},
        {"", HttpLanguage::English, HttpLanguage::English},
        {"en-US,en;q=0.9", HttpLanguage::Chinese, HttpLanguage::English},
        {"zh-CN", HttpLanguage::English, HttpLanguage::Chinese},
        {"de-DE, en;q=0.5, zh;q=0.8", HttpLanguage::English, HttpLanguage::Chinese},
        {"fr", HttpLanguage::English, HttpLanguage::English},
        {"zh;q=0.1, EN", HttpLanguage::Chinese, HttpLanguage::English},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChooseHttpLanguage(c.Header, c.Fallback), c.Chosen) << c.Header;

    // The problem body is JSON with status, title, a type URL and a detail. The detail puts the
    // given text after a fixed sentence.
    const auto problem = nlohmann::json::parse(
        HttpProblemBody(HttpProblem::BadBody, HttpLanguage::English, "checkOut: missing"));
    EXPECT_EQ(problem["status"], 400);
    EXPECT_EQ(problem["title"], "Bad Request");
    EXPECT_EQ(problem["detail"], "The request does not read: checkOut: missing");
    EXPECT_TRUE(problem["type"].get<std::string>().ends_with("/bad-request"));
    // The Chinese encoder-busy text carries the encoder number that was passed in.
    EXPECT_EQ(nlohmann::json::parse(
                  HttpProblemBody(HttpProblem::EncoderBusy, HttpLanguage::Chinese, "2"))["detail"],
              "发卡器2正忙，请稍后再试");
}

TEST(HttpIdempotencyStoreTest, AKeyIsClaimedOnceSettledAndForgottenAfterItsTime) {
    TempDir dir;
    FixedClock clock(At(2026, 12, 17, 9));
    TLogFile log(dir.File("test.LOG"), clock);
    SqliteRecordStore store(log, dir.File("Client.db"));
    // TDateTime counts in days: 1.0 is a day and 1.0/24 an hour.
    const TDateTime day = 1.0;
    const TDateTime now = At(2026, 12, 17, 9);

    // A claim's arguments are the key, the record, the time now and a cutoff before which old
    // claims no longer count. An empty result means nobody held the key, so this caller now owns
    // it.
    EXPECT_FALSE(store.ClaimIdempotencyKey("k1", {"hash-a", 0, ""}, now, now - day, {}));
    // While it runs, and once it is settled, the claim is there for all.
    auto kept = store.ClaimIdempotencyKey("k1", {"hash-b", 0, ""}, now, now - day, {});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->BodyHash, "hash-a");
    EXPECT_EQ(kept->Status, 0);
    // Settling stores the status and answer, and later claims replay them.
    store.SettleIdempotencyKey("k1", {"hash-a", 201, "{\"cardNo\":7}"});
    kept = store.ClaimIdempotencyKey("k1", {"hash-a", 0, ""}, now, now - day, {});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Status, 201);
    EXPECT_EQ(kept->Answer, "{\"cardNo\":7}");

    // Let go (nothing written): the key may be used again.
    EXPECT_FALSE(store.ClaimIdempotencyKey("k2", {"hash-c", 0, ""}, now, now - day, {}));
    // Settling with an empty record lets the key go, so the next claim owns it afresh.
    store.SettleIdempotencyKey("k2", {});
    EXPECT_FALSE(store.ClaimIdempotencyKey("k2", {"hash-c", 0, ""}, now, now - day, {}));

    // A day later the first is forgotten.
    const TDateTime later = now + day + 1.0 / 24;
    EXPECT_FALSE(store.ClaimIdempotencyKey("k1", {"hash-z", 0, ""}, later, later - day, {}));
}

// What a start finds of the keys an earlier run claimed: this desk's
// unsettled ones only, each with its intent's word; a table of an earlier
// version, without the new columns, keeps working.
TEST(HttpIdempotencyStoreTest, AStartFindsThisDesksUnsettledKeysWithTheirIntents) {
    TempDir dir;
    FixedClock clock(At(2026, 12, 17, 9));
    TLogFile log(dir.File("test.LOG"), clock);
    {
        // As the first API kept its keys.
        SqliteDatabase old(dir.File("Client.db"));
        // The older table has no Desk and IntentToken columns.
        old.Exec("create table T_HttpIdempotency(IdempotencyKey TEXT PRIMARY KEY, BodyHash TEXT,"
                 " Status INTEGER, Answer TEXT, CreatedAt DATETIME)");
        old.Exec("insert into T_HttpIdempotency values('old', 'h', 0, '', '2026-12-17 08:00:00')");
    }
    // Opens the same database file that the older table was written to.
    TDoorlockRecordManager desk(log, dir.File("Client.db"));
    const TDateTime now = clock.Now(), dayAgo = now - 1;
    const auto claim = [&](const std::string& key, const std::string& intent) {
        return desk.ClaimIdempotencyKey(key, {"h-" + key, 0, "{\"cardNo\":0}"}, now, dayAgo,
                                        intent);
    };
    ASSERT_FALSE(claim("written", "i-written").Failed);
    ASSERT_FALSE(claim("open", "i-open").Failed);
    ASSERT_FALSE(claim("none", "i-none").Failed);
    // A claim with no intent token; it comes back with an empty token and no intent.
    ASSERT_FALSE(claim("remote", "").Failed);
    ASSERT_FALSE(claim("settled", "i-settled").Failed);
    desk.SettleIdempotencyKey("settled", {"h-settled", 201, "{}"});
    // Opens an issue intent for one room under the given token.
    const auto intent = [&](const std::string& token) {
        IssueIntent open;
        open.Token = token;
        open.RoomNo = "00020208";
        open.OpenedAt = now;
        ASSERT_TRUE(desk.OpenIntent(open));
    };
    intent("i-written");
    // The "i-written" intent is closed as written with a card number. The "i-open" intent below
    // stays open.
    desk.CloseIntent("i-written", "00020208", "4242", TDoorlockRecordManager::IntentWritten, now);
    intent("i-open");
    // Another desk's claim in the same file is not this desk's to settle.
    {
        // This row fills in the Desk and IntentToken columns explicitly.
        SqliteDatabase db(dir.File("Client.db"));
        db.Exec("insert into T_HttpIdempotency values('theirs', 'h', 0, '',"
                " '2026-12-17 08:30:00', 'other:/home/', 'i-theirs')");
    }

    // The result is expected to list the claims in the order they were made. It leaves out the
    // settled key, the row from the older table and the other desk's row.
    const auto left = desk.LeftIdempotencyKeys(dayAgo);
    ASSERT_TRUE(left);
    std::vector<std::string> seen;
    for (const auto& k : *left) {
        std::string line = k.Key + " " + k.Claim.BodyHash + " " + k.IntentToken + " ";
        // Each key is shown with its hash and token, then no intent, an open intent, or a closed
        // intent's outcome and card.
        line += !k.Intent           ? "no intent"
                : !k.Intent->Closed ? "open"
                                    : k.Intent->Outcome + " " + k.Intent->CardNo;
        seen.push_back(line);
        EXPECT_EQ(k.Claim.Answer, "{\"cardNo\":0}") << k.Key;
    }
    // The written key shows the outcome word 已写卡 and card 4242. The "remote" key has an empty
    // token, hence the two spaces.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "written h-written i-written 已写卡 4242", "open h-open i-open open",
                        "none h-none i-none no intent", "remote h-remote  no intent"}));
    // Both new columns must now exist in the table, so the count is 2.
    EXPECT_EQ(SqlRows(dir.File("Client.db"),
                      "select count(*) from pragma_table_info('T_HttpIdempotency')"
                      " where name in ('Desk', 'IntentToken')"),
              (std::vector<std::vector<std::string>>{{"2"}}));
}

// A refusal a second from the same address is one line a minute, the
// next saying how many came in between; every address and kind its own.
TEST(HttpRefusalLogTest, OneLineAMinutePerAddressWithTheCount) {
    TempDir dir;
    FixedClock clock(At(2026, 12, 17, 9));
    TLogFile log(dir.File("test.LOG"), clock);
    {
        // The inner scope ends the log's life before the last check.
        HttpRefusalLog refusals(log, clock);
        // Over 30 seconds each kind is refused 30 times from one address. Only the first of each
        // is written.
        for (int second = 0; second < 30; ++second) {
            clock.Set(At(2026, 12, 17, 9, 0, second));
            refusals.Refused(HttpRefusalLog::Kind::Token, "10.0.0.9");
            refusals.Refused(HttpRefusalLog::Kind::Address, "10.0.0.9");
        }
        // Another address is its own group, so it is written at once.
        refusals.Refused(HttpRefusalLog::Kind::Token, "10.0.0.7");
        // Now 65 seconds after the first refusal, past the minute. Each kind's next line adds the
        // 29 refusals held back, from seconds 1 to 29.
        clock.Set(At(2026, 12, 17, 9, 1, 5));
        refusals.Refused(HttpRefusalLog::Kind::Token, "10.0.0.9");
        refusals.Refused(HttpRefusalLog::Kind::Address, "10.0.0.9");
        EXPECT_EQ(LogEntries(dir.File("test.LOG")),
                  (std::vector<std::string>{
                      "HTTP 拒绝无效令牌的请求: 10.0.0.9",
                      "HTTP 拒绝未授权的客户端连接: 10.0.0.9",
                      "HTTP 拒绝无效令牌的请求: 10.0.0.7",
                      "HTTP 拒绝无效令牌的请求: 10.0.0.9（此前一分钟内另有 29 次）",
                      "HTTP 拒绝未授权的客户端连接: 10.0.0.9（此前一分钟内另有 29 次）",
                  }));
        // This refusal falls within the new minute and is held back. It is written with a count of
        // 1 when refusals is destroyed at the end of the scope.
        refusals.Refused(HttpRefusalLog::Kind::Token, "10.0.0.9");
    }
    // What was held back is said as the API goes.
    EXPECT_EQ(LogEntries(dir.File("test.LOG")).back(),
              "HTTP 拒绝无效令牌的请求: 10.0.0.9（此前一分钟内另有 1 次）");
}

} // namespace
} // namespace keyvane::test
