/*
 * Checks FiasCodePage against fixed pairs of bytes and UTF-8 text. Each pair must convert both
 * ways, with the page name taken in any case. Invalid input on either side must yield nullopt for
 * the whole text. CanHold and Representable must tell which characters a page carries, and names
 * unfit for a link must be refused with FiasCodePageError naming them.
 */
#include "fias/FiasCodePage.h"

#include <gtest/gtest.h>

namespace keyvane {
namespace {

TEST(FiasCodePage, ConvertsBothWays) {
    const struct {
        const char* CodePage;
        std::string Bytes;
        std::string Utf8;
    } cases[] = {
        {"UTF-8", "KR|GN张伟|", "KR|GN张伟|"},
        {"GBK", "KR|GN\xD5\xC5\xCE\xB0|", "KR|GN张伟|"},
        {"gbk", "GN\xD5\xC5", "GN张"},
        // A GBK trail byte can be "|": records are read only once converted.
        {"GBK", "KR|GN\x81|\x81||", "KR|GN亅亅|"},
        {"CP1252", "KR|GNRen\xE9|", "KR|GNRené|"},
        {"CP1252", "\x80", "€"},
    };
    // Each pair must round-trip: ToUtf8 of the bytes gives the UTF-8 text, and FromUtf8 of that
    // text gives back the same bytes.
    for (const auto& c : cases) {
        const FiasCodePage codePage(c.CodePage);
        EXPECT_EQ(codePage.ToUtf8(c.Bytes), c.Utf8) << c.CodePage << " " << c.Utf8;
        EXPECT_EQ(codePage.FromUtf8(c.Utf8), c.Bytes) << c.CodePage << " " << c.Utf8;
    }
}

TEST(FiasCodePage, BytesThatDoNotConvertFailTheWholeText) {
    const struct {
        const char* CodePage;
        std::string Bytes;
    } incoming[] = {
        {"UTF-8", "GN\xFF|"},         {"UTF-8", "GN\xE5\xBC|"}, // a cut sequence
        {"UTF-8", "GN\xC0\xAF|"},                               // an overlong "/"
        {"UTF-8", "GN\xED\xA0\x80|"},                           // a surrogate
        {"GBK", "GN\x81\x7F|"},                                 // a lead byte without a trail byte
        {"GBK", "GN\xFF|"},           {"GBK", "GN\xD5"},        // cut at the end
        {"CP1252", "GN\x81|"},                                  // a byte CP1252 leaves undefined
    };
    // A bad sequence anywhere yields nullopt, never a partly converted text.
    for (const auto& c : incoming)
        EXPECT_EQ(FiasCodePage(c.CodePage).ToUtf8(c.Bytes), std::nullopt) << c.CodePage;

    const struct {
        const char* CodePage;
        std::string Utf8;
    } outgoing[] = {
        {"CP1252", "GN张伟|"},
        {"GBK", "GN\xFF|"}, // not UTF-8 to begin with
        {"UTF-8", "GN\xFF|"},
        {"CP1252", "😀"},
    };
    // Outgoing text fails both when the page lacks a character and when the input is not valid
    // UTF-8, even on a UTF-8 link.
    for (const auto& c : outgoing)
        EXPECT_EQ(FiasCodePage(c.CodePage).FromUtf8(c.Utf8), std::nullopt) << c.CodePage;
}

TEST(FiasCodePage, KnowsWhetherItHoldsATextsCharacters) {
    EXPECT_TRUE(FiasCodePage("GBK").CanHold("中文房卡请发门锁"));
    EXPECT_FALSE(FiasCodePage("ISO-8859-1").CanHold("中文"));
    EXPECT_TRUE(FiasCodePage("CP1252").CanHold("René"));
    EXPECT_FALSE(FiasCodePage("CP1252").CanHold("René 张"));
}

TEST(FiasCodePage, ShowsWhatItCannotHoldAsQuestionMarks) {
    const FiasCodePage cp1252("CP1252");
    EXPECT_EQ(cp1252.Representable("René 张伟"), "René ??");
    // The literal is split so that 'b' is not read as part of the \xFF escape; the invalid byte
    // shows as a single '?'.
    EXPECT_EQ(cp1252.Representable("a\xFF"
                                   "b"),
              "a?b");
    EXPECT_EQ(cp1252.Representable("Meier"), "Meier");
    EXPECT_EQ(FiasCodePage("GBK").Representable("张伟"), "张伟");
}

TEST(FiasCodePage, RefusesNamesThatCannotCarryRecords) {
    for (const char* name :
         {"NO-SUCH-PAGE", "", "GBK//IGNORE", "CP1252//TRANSLIT", "UTF-16", "UTF-32", "EBCDIC-US"}) {
        // Each name must be refused with FiasCodePageError; a constructor that returns counts as a
        // failure.
        try {
            const FiasCodePage codePage(name);
            ADD_FAILURE() << name << " taken";
        } catch (const FiasCodePageError& e) {
            // The message must quote the name, so the empty name must appear as ''.
            EXPECT_NE(std::string(e.what()).find(std::string("'") + name + "'"), std::string::npos)
                << e.what();
        }
    }
}

} // namespace
} // namespace keyvane
