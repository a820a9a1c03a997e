/*
 * Pins down the text helpers through tables of input and expected result: integer parsing with
 * decimal and several hexadecimal prefixes, unsigned and range-bound decimal reading, markup
 * escaping, the error text of the throwing parse, display of control bytes, zero-terminated hex
 * fields, trimming, copying and strict UTF-8 checking. In the parsing tables std::nullopt marks
 * input that must be refused whole rather than read in part. Each loop streams the row's input
 * after its expectation, so a failure names the case that broke.
 */
#include "common/TextConvert.h"
#include "common/Utf8.h"

#include <gtest/gtest.h>

#include <string>

using namespace keyvane;

// TryStrToInt takes the prefixes 0x, 0X, $, x and X for hexadecimal. Leading blanks are allowed
// but trailing ones are not, and one sign may stand only before the prefix. Hexadecimal wraps into
// 32-bit two's complement, so $FFFFFFFF is -1 and $80000000 is INT32_MIN. Decimal 2147483648
// overflows and is refused, and nine hex digits ($123456789) exceed 32 bits and are refused too.
TEST(TextConvert, IntegerConversionRules) {
    const struct {
        const char* text;
        std::optional<std::int32_t> expected;
    } cases[] = {
        {"31", 31},
        {"0x1F", 31},
        {"0X1f", 31},
        {"$1F", 31},
        {"x1F", 31},
        {"X1F", 31},
        {"  42", 42},
        {"+7", 7},
        {"-5", -5},
        {"-$10", -16},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"$FFFFFFFF", -1},
        {"$80000000", INT32_MIN},
        {"2147483648", std::nullopt},
        {"$123456789", std::nullopt},
        {"12a", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"42 ", std::nullopt},
        {"yes", std::nullopt},
        {"$", std::nullopt},
        {"0x", std::nullopt},
        {"1.5", std::nullopt},
        {"- 5", std::nullopt},
        {"$ 1A", std::nullopt},
        {"--5", std::nullopt},
        {"+-5", std::nullopt},
        {"$-1", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    // All rows share this one EXPECT, so the quoted text is what tells which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(TryStrToInt(c.text), c.expected) << '"' << c.text << '"';
}

// ReadDecimal accepts nothing but ASCII digits: no sign, blank or prefix. Leading zeros are fine
// ("0042" is 42). The whole uint64 range up to 18446744073709551615 reads, and one more is
// refused.
TEST(TextConvert, DecimalDigitsOnly) {
    const struct {
        const char* text;
        std::optional<std::uint64_t> expected;
    } cases[] = {
        {"0", 0},
        {"0042", 42},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1a", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadDecimal(c.text), c.expected) << '"' << c.text << '"';
}

// Both bounds are inclusive. An inverted range such as 6..4 admits nothing. A value that fits
// uint64 but not int64 is refused even with INT64_MAX as the upper bound.
TEST(TextConvert, DecimalDigitsWithinARange) {
    const struct {
        const char* text;
        std::int64_t least, most;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"1", 1, 65535, 1},
        {"65535", 1, 65535, 65535},
        {"0", 1, 65535, std::nullopt},
        {"65536", 1, 65535, std::nullopt},
        {"2147483647", 0, INT32_MAX, INT32_MAX},
        {"2147483648", 0, INT32_MAX, std::nullopt},
        {"18446744073709551615", 0, INT64_MAX, std::nullopt},
        {"-1", 0, 10, std::nullopt},
        {"5", 6, 4, std::nullopt},
        {"5", -10, 10, std::nullopt}, // digits carry no sign: no range below 0
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadDecimalIn(c.text, c.least, c.most), c.expected)
            << '"' << c.text << "\" in " << c.least << ".." << c.most;
}

// The five characters < > & " ' become entities, and a zero byte becomes &#0; so it cannot end the
// text early. An existing entity is escaped again rather than passed through ("&amp;" gives
// "&amp;amp;"), and multibyte UTF-8 passes untouched.
TEST(TextConvert, MarkupEscapesEveryCharacterThatEndsATextOrAValue) {
    const struct {
        std::string text, expected;
    } cases[] = {
        {"plain 中文", "plain 中文"},
        {"<a href=\"x\">&'</a>", "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;"},
        {std::string("A\0B", 3), "A&#0;B"},
        {"&amp;", "&amp;amp;"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EscapeMarkup(c.text), c.expected) << c.text;
}

// StrToInt throws ConvertError quoting the input. Unprintable bytes inside the quotes appear as #
// and their decimal value, so a zero byte cannot cut off the closing quote and the rest of the
// message.
TEST(TextConvert, StrToIntNamesTheTextInItsError) {
    const struct {
        std::string Text, Message;
    } cases[] = {
        {"12 ", "'12 ' is not a valid integer value"},
        {"客人", "'客人' is not a valid integer value"},
        // The zero bytes of an empty buffer must not cut the message short.
        {std::string("$\0\0\0\0", 5), "'$#0#0#0#0' is not a valid integer value"},
    };
    for (const auto& c : cases) {
        try {
            StrToInt(c.Text);
            // Reached only when StrToInt returned instead of throwing; the row's expected message
            // is reported with the failure.
            ADD_FAILURE() << c.Message;
        } catch (const ConvertError& e) {
            EXPECT_EQ(std::string(e.what()), c.Message);
        }
    }
}

// ShowControlBytes writes a control byte as # and its decimal value, and does the same for every
// byte of an invalid or truncated UTF-8 sequence. HasControlCharacter is true for C0, DEL and C1
// code points only, so bytes shown merely for being invalid UTF-8 do not count as control
// characters.
TEST(TextConvert, ControlBytesAreShownAsTheirNumbers) {
    const struct {
        std::string Text, Shown;
        bool Control;
    } cases[] = {
        {"0208", "0208", false},
        {"张三 Tom", "张三 Tom", false},
        {std::string("02\0"
                     "08",
                     5),
         "02#008", true},
        {"a\tb\r\n", "a#9b#13#10", true},
        {"\x7F", "#127", true},
        {"\xC2\x85", "#133", true},      // a C1 control
        {"\xC2\xA0", "\xC2\xA0", false}, // no-break space: printable
        {"\xFF\xC3", "#255#195", false}, // not UTF-8: shown, but no control character
        {"\xE4\xB8", "#228#184", false}, // a character cut short
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShowControlBytes(c.Text), c.Shown) << c.Shown;
        EXPECT_EQ(HasControlCharacter(c.Text), c.Control) << c.Shown;
    }
}

// HexFieldToInt reads hex digits up to the first zero byte; B2C3 is 45763. A field that is empty
// or starts with a zero byte has no digits and throws, and so does a leading blank or a non-hex
// digit.
TEST(TextConvert, HexFieldsEndAtAZeroByte) {
    EXPECT_EQ(HexFieldToInt("B2C3"), 45763);
    EXPECT_EQ(HexFieldToInt("ffff"), 65535);
    EXPECT_EQ(HexFieldToInt(std::string("AB\0\0", 4)), 0xAB);
    EXPECT_THROW(HexFieldToInt(std::string("\0\0\0\0", 4)), ConvertError);
    EXPECT_THROW(HexFieldToInt(""), ConvertError);
    EXPECT_THROW(HexFieldToInt(" 1A2"), ConvertError);
    EXPECT_THROW(HexFieldToInt("12G4"), ConvertError);
}

// Trim cuts blanks and control characters at both ends only, never inside. Copy counts from 1: in
// "0A1B2C3D552101", four characters from position 4 give "B2C3". A count past the end stops at the
// end, and a start past the end yields empty text.
TEST(TextConvert, TrimCutsBlanksAndControlCharacters) {
    EXPECT_EQ(Trim(" \t\r\n IssueCard \x01"), "IssueCard");
    EXPECT_EQ(Trim("   "), "");
    EXPECT_EQ(Trim("a b"), "a b");
    EXPECT_EQ(Copy("0A1B2C3D552101", 4, 4), "B2C3");
    EXPECT_EQ(Copy("abc", 2, 10), "bc");
    EXPECT_EQ(Copy("abc", 4, 1), "");
}

// IsValidUtf8 rejects truncated sequences, stray continuation bytes, overlong forms, surrogates
// and code points above U+10FFFF. In every row DecodeUtf8 gives back the bytes unchanged when they
// are valid and an empty string otherwise, never a partial result.
TEST(Utf8, StrictDecoding) {
    const struct {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"plain ASCII", true},
        {"\xE5\x8F\x91\xE5\x8D\xA1", true}, // 发卡
        {"\xF0\x9F\x94\x91 key", true},     // four bytes, U+1F511
        {"\xC2\xA9", true},
        {"\xE5\x8F", false}, // cut at the end
        {"\xE5\x8F"
         "A",
         false},         // cut in the middle
        {"\x80", false}, // lone continuation byte
        {"abc\xBF", false},
        {"\xC0\xAF", false},         // overlong '/'
        {"\xE0\x80\xAF", false},     // overlong
        {"\xF0\x80\x80\xAF", false}, // overlong
        {"\xED\xA0\x80", false},     // surrogate D800
        {"\xED\xBF\xBF", false},     // surrogate DFFF
        {"\xF4\x90\x80\x80", false}, // above U+10FFFF
        {"\xFF", false},
        {"\xB7\xA2\xBF\xA8", false}, // 发卡 in GBK
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
        EXPECT_EQ(DecodeUtf8(c.bytes), c.valid ? c.bytes : std::string());
    }
}
