/*
 * Fixes the door service's wire format. RequestFramer cuts one zero-terminated request out of a
 * byte stream and caps its length. Replies are built both as text and as zero-terminated bytes.
 * DoorRequest parses the framed text: Kind reads the root's type attribute, and ChildText(i) reads
 * the text of the i-th child element, so a request's fields are known by their order only. The XML
 * cases also check how entities, CDATA, comments and DTD declarations are treated.
 */
#include "common/DateTime.h"
#include "xml/DoorRequest.h"
#include "xml/DoorResponse.h"
#include "xml/RequestFramer.h"

#include <gtest/gtest.h>

using namespace keyvane;

namespace {

// Eleven children in fixed order: 0 is RequestID, 2 to 4 are building, floor and room, 6 and 7 are
// the check-in date and time, 8 and 9 the check-out date and time, and 10 the copy flag.
const char* const ExampleRequest =
    R"(<DoorRequest type="IssueCard"><RequestID>17</RequestID><RegisterId>R0001</RegisterId>)"
    R"(<Building>00</Building><Floor>02</Floor><Room>0208</Room><Guest>Test Guest</Guest>)"
    R"(<InDate>2024-05-01</InDate><InTime>14:00:00</InTime><OutDate>2024-05-03</OutDate>)"
    R"(<OutTime>12:00:00</OutTime><Copy>False</Copy></DoorRequest>)";

// Sets only the three fields a reply carries. RequestID keeps its default, which is why every
// expected reply shows an empty RequestID element.
TResponse Reply(const char* code, const char* message, std::int64_t cardNo) {
    TResponse r;
    r.ResultCode = code;
    r.ResultMessage = message;
    r.CardNo = cardNo;
    return r;
}

} // namespace

// Feed reports how many bytes it took: the 10 message bytes plus the zero, 11. The bytes after the
// zero are left to the caller. Once Complete, the framer takes nothing more, so the message cannot
// grow.
TEST(Framing, ZeroByteEndsTheRequestAndLaterBytesAreNotTaken) {
    RequestFramer framer;
    const std::string wire = std::string("<a>\r\nb</a>") + '\0' + "<next/>";
    const std::size_t used = framer.Feed(wire);
    EXPECT_EQ(framer.GetState(), RequestFramer::State::Complete);
    EXPECT_EQ(used, 11u);
    EXPECT_EQ(framer.Message(), "<a>\r\nb</a>");
    EXPECT_EQ(framer.Feed("more"), 0u);
    EXPECT_EQ(framer.Message(), "<a>\r\nb</a>");
}

// A feed without a zero takes every byte it is given and stays NeedMore. The zero in a later piece
// completes the message without becoming part of it.
TEST(Framing, ArrivesInPieces) {
    RequestFramer framer;
    EXPECT_EQ(framer.Feed("<a"), 2u);
    EXPECT_EQ(framer.GetState(), RequestFramer::State::NeedMore);
    framer.Feed(std::string("/>\0", 3));
    EXPECT_EQ(framer.GetState(), RequestFramer::State::Complete);
    EXPECT_EQ(framer.Message(), "<a/>");
}

// 16384 bytes before the zero is the most accepted; one more byte gives TooLong, whether the zero
// comes in the same chunk or later in chunks of 1000. A message of only the zero is Complete and
// empty.
TEST(Framing, LengthLimitIs16384BytesBeforeTheZero) {
    const struct {
        std::size_t size;
        std::size_t chunk;
        RequestFramer::State state;
    } cases[] = {
        {16384, 16385, RequestFramer::State::Complete},
        {16384, 1000, RequestFramer::State::Complete},
        {16385, 16386, RequestFramer::State::TooLong},
        {16385, 1000, RequestFramer::State::TooLong},
        {0, 1, RequestFramer::State::Complete},
    };
    for (const auto& c : cases) {
        const std::string wire = std::string(c.size, 'x') + '\0';
        RequestFramer framer;
        // The loop stops as soon as the framer leaves NeedMore, so a Complete or TooLong framer is
        // not fed again.
        for (std::size_t at = 0;
             at < wire.size() && framer.GetState() == RequestFramer::State::NeedMore; at += c.chunk)
            framer.Feed(std::string_view(wire).substr(at, c.chunk));
        EXPECT_EQ(framer.GetState(), c.state) << c.size << " in chunks of " << c.chunk;
        if (c.state == RequestFramer::State::Complete) {
            EXPECT_EQ(framer.Message().size(), c.size);
        }
    }
}

// The 144 bytes count UTF-8: each of the four Chinese characters in the message takes three bytes.
// BuildResponseBytes adds exactly one zero as terminator, and no zero comes earlier.
TEST(Reply, ExampleIs144BytesExactly) {
    const std::string text = BuildResponseText(Reply("200", "发卡成功", 4660));
    EXPECT_EQ(text, "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
                    "<ResultMessage>发卡成功</ResultMessage><CardNo>4660</CardNo></DoorResponse>");
    EXPECT_EQ(text.size(), 144u);
    const std::string bytes = BuildResponseBytes(Reply("200", "发卡成功", 4660));
    EXPECT_EQ(bytes.size(), 145u);
    EXPECT_EQ(bytes.back(), '\0');
    EXPECT_EQ(bytes.find('\0'), 144u);
}

// The message is copied byte for byte, including its trailing blank, and the card number is
// written in decimal.
TEST(Reply, EveryKindAndOutcome) {
    const struct {
        const char* code;
        const char* message;
        std::int64_t cardNo;
        const char* expected;
    } cases[] = {
        {"500", "读卡失败", 0,
         "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode><ResultMessage>读卡失败"
         "</ResultMessage><CardNo>0</CardNo></DoorResponse>"},
        {"200", "注销卡成功 ", 0,
         "<DoorResponse><RequestID></RequestID><ResultCode>200</"
         "ResultCode><ResultMessage>注销卡成功 "
         "</ResultMessage><CardNo>0</CardNo></DoorResponse>"},
        {"500", "注销卡失败 ", 0,
         "<DoorResponse><RequestID></RequestID><ResultCode>500</"
         "ResultCode><ResultMessage>注销卡失败 "
         "</ResultMessage><CardNo>0</CardNo></DoorResponse>"},
        {"200", "读卡成功", 65535,
         "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>读卡成功"
         "</ResultMessage><CardNo>65535</CardNo></DoorResponse>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BuildResponseText(Reply(c.code, c.message, c.cardNo)), c.expected);
}

// Index 11 is past the last child: HasChild is false and ChildText throws RequestError. Building,
// floor and room joined give the eight-digit room code. The date and time joined with a blank
// parse as one TDateTime.
TEST(Request, ExampleValuesByPosition) {
    const DoorRequest request(ExampleRequest);
    EXPECT_EQ(request.Kind(), "IssueCard");
    const char* expected[] = {"17",         "R0001",      "00",         "02",
                              "0208",       "Test Guest", "2024-05-01", "14:00:00",
                              "2024-05-03", "12:00:00",   "False"};
    for (int i = 0; i <= 10; ++i)
        EXPECT_EQ(request.ChildText(i), expected[i]) << i;
    EXPECT_FALSE(request.HasChild(11));
    EXPECT_THROW(request.ChildText(11), RequestError);
    EXPECT_EQ(request.ChildText(2) + request.ChildText(3) + request.ChildText(4), "00020208");
    const auto in = TryStrToDateTime(request.ChildText(6) + " " + request.ChildText(7));
    ASSERT_TRUE(in);
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", *in), "2024-05-01 14:00:00");
    EXPECT_FALSE(ReadCopyFlag(request.ChildText(10)));
}

// Kind trims blanks and control characters from the value, resolves character references in it,
// and matches the attribute name in any letter case while keeping the value's case. A missing or
// empty type gives empty text, not an error. The root's name and any declaration or comment before
// it do not matter.
TEST(Request, KindLookup) {
    const struct {
        const char* xml;
        const char* kind;
    } cases[] = {
        {R"(<R type=" IssueCard "/>)", "IssueCard"},
        {"<R type=\"\tReadCard\r\n\"/>", "ReadCard"},
        {R"(<R TYPE="IssueCard"/>)", "IssueCard"},
        {R"(<R Type="EraseCard"/>)", "EraseCard"},
        {R"(<R type="issuecard"/>)", "issuecard"},
        {R"(<R kind="IssueCard"/>)", ""},
        {R"(<R type=""/>)", ""},
        {R"(<?xml version="1.0" encoding="UTF-8"?><!-- c --><Any type="ReadCard"><x/></Any>)",
         "ReadCard"},
        {R"(<R type="Read&#67;ard"/>)", "ReadCard"},
        {R"(<R type="&#9;EraseCard&#0;"/>)", "EraseCard"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DoorRequest(c.xml).Kind(), c.kind) << c.xml;
}

// Only element children are counted: the text, comment, line break and processing instruction
// around <a> leave it at index 0. Entity and character references resolve, CDATA is taken
// literally, and an empty element gives empty text.
TEST(Request, ChildrenCountElementsOnlyAndResolveEntities) {
    const DoorRequest request("<R type=\"IssueCard\">text<!-- note --><a>zero</a>\r\n<?pi "
                              "x?><b>Tom &amp; &#x4E2D;&lt;</b>"
                              "<c><![CDATA[<raw>&amp;]]></c><d/>"
                              "<e>02&#0;08&#9;</e><f>&nbsp;&#xD800;&#x110000;&#;a&b</f></R>");
    EXPECT_EQ(request.ChildText(0), "zero");
    EXPECT_EQ(request.ChildText(1), "Tom & 中<");
    EXPECT_EQ(request.ChildText(2), "<raw>&amp;"); // character data is taken as written
    EXPECT_EQ(request.ChildText(3), "");
    // Every character a value decodes to is kept, a zero character too.
    EXPECT_EQ(request.ChildText(4), std::string("02\0"
                                                "08\t",
                                                6));
    // What is no reference to a character stays as written.
    EXPECT_EQ(request.ChildText(5), "&nbsp;&#xD800;&#x110000;&#;a&b");
    // Six elements, a to f, occupy indices 0 to 5.
    EXPECT_FALSE(request.HasChild(6));
}

// Input with no element, with mismatched or unclosed tags, or with only blanks, a comment or a
// declaration throws RequestError instead of yielding an empty request.
TEST(Request, BrokenOrEmptyTextIsRejected) {
    const char* cases[] = {"",
                           "plain text",
                           "<a><b></a>",
                           "<a>",
                           "<a></b>",
                           "<<>>",
                           "   ",
                           "<!-- only a comment -->",
                           "<?xml version=\"1.0\"?>"};
    for (const char* text : cases)
        EXPECT_THROW(DoorRequest{text}, RequestError) << '"' << text << '"';
}

// Expanded, the nested internal entities would give ten times ten copies of lol. The 64-byte limit
// shows that no expansion took place, while the root's type is still read.
TEST(Request, NoEntityExpansionAndNoExternalFile) {
    const std::string laughs =
        R"(<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol">)"
        R"(<!ENTITY lol2 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">)"
        R"(<!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">]>)"
        R"(<R type="ReadCard"><a>&lol3;</a></R>)";
    const DoorRequest bomb(laughs);
    EXPECT_EQ(bomb.Kind(), "ReadCard");
    EXPECT_LT(bomb.ChildText(0).size(), 64u);

    // A system entity naming a local file must not pull that file's contents into the child's
    // text.
    const std::string external =
        R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY xxe SYSTEM "file:///etc/passwd">]>)"
        R"(<R type="ReadCard"><a>&xxe;</a></R>)";
    const DoorRequest xxe(external);
    EXPECT_EQ(xxe.ChildText(0).find("root:"), std::string::npos);
}

// In these rows, "true" in any letter case and any text that reads as a nonzero number are true,
// the number $1 and fractions included. False, zero in any written form, empty text, other words
// and a leading blank give false.
TEST(Request, CopyFlagTable) {
    const struct {
        const char* text;
        bool copy;
    } cases[] = {
        {"True", true},   {"true", true},   {"TRUE", true}, {"tRuE", true}, {"1", true},
        {"-1", true},     {"2", true},      {"0.5", true},  {"$1", true},   {"False", false},
        {"false", false}, {"0", false},     {"0.0", false}, {"", false},    {"yes", false},
        {"Y", false},     {" True", false}, {"on", false},  {"00", false},  {"-0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadCopyFlag(c.text), c.copy) << '"' << c.text << '"';
}
