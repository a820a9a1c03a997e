/*
 * Checks that ParseFiasRecord and FiasRecord read and write FIAS records. A record is a
 * two-character type followed by fields, each a two-character ID and its value, and a | ends the
 * type and every field. Parsing keeps unknown IDs. Malformed text is reported, but the record
 * keeps what was read before the fault. Building with Add and Text turns forbidden characters into
 * blanks, so the built text parses back.
 */
#include "fias/FiasRecord.h"

#include <gtest/gtest.h>

namespace keyvane {
namespace {

TEST(FiasRecord, ReadsTypeAndFields) {
    // The second character of an ID may be a sign such as # or $, and GA| is a field with an empty
    // value.
    const auto parse = ParseFiasRecord("KR|GNMeier|KC2|WS7|RN208|KTN|GA|XX9|G#4711|$2ab|");
    ASSERT_TRUE(parse.Ok()) << parse.Problem;
    const FiasRecord& r = parse.Record;
    EXPECT_EQ(r.Type(), "KR");
    EXPECT_EQ(r.Get("KC"), "2");
    EXPECT_EQ(r.Get("GN"), "Meier"); // any order
    EXPECT_EQ(r.Get("GA"), "");      // present and empty
    EXPECT_EQ(r.Get("GD"), std::nullopt);
    EXPECT_EQ(r.Get("XX"), "9"); // unknown, kept
    EXPECT_EQ(r.Get("G#"), "4711");
    EXPECT_EQ(r.Get("$2"), "ab");
    // Every field counts, the empty GA and the unknown XX included, so nine.
    EXPECT_EQ(r.Fields().size(), 9u);
}

TEST(FiasRecord, MalformedRecordsAreReportedWithWhatCouldBeRead) {
    const struct {
        const char* Text;
        const char* Type; // what could be read of it
        std::size_t Fields;
    } cases[] = {
        {"", "", 0},
        {"K", "", 0},
        {"KR", "", 0},
        {"KR-", "", 0},
        {"KRX|", "", 0},
        {"kr|KC1|", "KR", 1}, // read as KR, so that it is answered
        {"|KC1|", "", 0},
        {"KR|KC1|WS7", "KR", 1}, // a trailing field without |
        {"KR|KC1|W|", "KR", 1},  // a one-character ID
        {"KR|KC1||", "KR", 1},   // an empty field
        {"KR|K\x01"
         "1|",
         "KR", 0}, // a control character in the ID
    };
    // Record holds what came before the fault: KR|KC1|WS7 keeps KC as one field and drops WS7,
    // which has no closing |, while a bad ID right after the type leaves no field.
    for (const auto& c : cases) {
        const auto parse = ParseFiasRecord(c.Text);
        EXPECT_FALSE(parse.Ok()) << c.Text;
        EXPECT_EQ(parse.Record.Type(), c.Type) << c.Text;
        EXPECT_EQ(parse.Record.Fields().size(), c.Fields) << c.Text;
    }
    // A type with no fields is a complete record.
    EXPECT_TRUE(ParseFiasRecord("LA|").Ok());
}

TEST(FiasRecord, BuiltTextReadsBackWithBlanksForForbiddenCharacters) {
    FiasRecord record("KA");
    record.Add("AS", "OK")
        .Add("CT", "a|b\x02"
                   "c\x03"
                   "d\r\ne\x7F"
                   "f\xC2\x85g")
        .Add("GN", "张伟");
    const std::string text = record.Text();
    // As the expected text shows, each forbidden character, the | separator included, becomes one
    // blank, so \r\n gives two blanks, and non-ASCII text passes unchanged.
    EXPECT_EQ(text, "KA|ASOK|CTa b c d  e f g|GN张伟|");
    const auto parse = ParseFiasRecord(text);
    ASSERT_TRUE(parse.Ok());
    EXPECT_EQ(parse.Record.Fields(),
              (std::vector<FiasField>{{"AS", "OK"}, {"CT", "a b c d  e f g"}, {"GN", "张伟"}}));
}

} // namespace
} // namespace keyvane
