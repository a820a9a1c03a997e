/*
 * Checks how a FIAS key record becomes an issue, delete or read request or an immediate refusal,
 * and how answers and their clear texts are built. Each record text is parsed by Record and read
 * by ReadFiasKeyRecord against the fixture's options, encoder directory, room map and fixed now.
 * The test then inspects which variant came out. Refusals are rendered through BuildFiasAnswer in
 * English over UTF-8, so the whole answer record can be compared as text. The answer tests build
 * FiasAnswerTo and FiasOutcome values directly, and the code-page tests set GBK and CP1252 styles
 * against UTF-8.
 */
#include "fias/FiasKeyRequest.h"
#include "fias/FiasCodePage.h"

#include "support/FixedClock.h"

#include <gtest/gtest.h>

namespace keyvane {
namespace {

using test::At;

// Parses the text and reports a failed parse as a non-fatal failure naming the record, but still
// returns whatever Record the parse holds, so the test goes on and fails on its own expectations
// too.
FiasRecord Record(std::string_view text) {
    const auto parse = ParseFiasRecord(text);
    EXPECT_TRUE(parse.Ok()) << text;
    return parse.Record;
}

class FiasKeyRequestTest : public ::testing::Test {
  protected:
    // Every Read sees a default departure time of 11:00, so a case without DT expects check-out at
    // that time; GD261218 gives 2026-12-18 11:00.
    FiasKeyRequestTest() { options.DepartureTime = {11, 0}; }

    // Each call builds a fresh request from the record and the fixture's options, encoders, rooms
    // and fixed now; nothing carries over between calls.
    FiasKeyRequest Read(std::string_view text) {
        return ReadFiasKeyRecord(Record(text), {options, encoders, rooms, now});
    }

    // The answer a record gets at once, in English, as text; "" when it is a request to serve.
    std::string Refusal(std::string_view text) {
        const FiasKeyRequest request = Read(text);
        // Only a FiasRefusal alternative yields text; an issue, delete or read request gives the
        // empty string, which no refusal row expects, so a row that is wrongly accepted fails.
        const auto* refusal = std::get_if<FiasRefusal>(&request);
        if (!refusal)
            return "";
        return BuildFiasAnswer(refusal->To, refusal->Outcome, english).Text();
    }

    FiasOptions options;
    // Encoder 1 is the local one; 2 and 3 are remote desks at these addresses. The tests show KC1
    // routing Local and KC2 and KC3 to their desks, while KC4, KC5, KC9 and KCA are refused as
    // unknown encoders.
    const EncoderDirectory encoders{1, {{2, {"10.0.0.12", 8886}}, {3, {"10.0.0.13", 8886}}}};
    RoomMap rooms;
    // Fixed now, 2026-12-15 10:20:30, is the check-in when a record has no GA. So GD261214 with no
    // GA gives a departure of 14 December 11:00, which is not after arrival, and is refused.
    TDateTime now = At(2026, 12, 15, 10, 20, 30);
    // GBK and CP1252 serve the code-page tests; UTF-8 is the page of every other style here.
    FiasCodePage utf8{"UTF-8"};
    FiasCodePage gbk{"GBK"};
    FiasCodePage cp1252{"CP1252"};
    // The style Refusal renders every refusal with.
    FiasAnswerStyle english{FiasTextLanguage::English, utf8, rooms};
};

// Each row pairs a record with the whole answer it must get, one fault per row. Missing fields,
// unsupported key types, key counts other than one and bad dates answer AS UR, while unknown
// encoders and invalid rooms answer AS NG. An absent KC is echoed as an empty KC field, and G# is
// echoed only when the request had one. KR, KD and KM answer as KA, while KZ answers as KZ.
TEST_F(FiasKeyRequestTest, KeyRequestsThatAreRefusedAtOnce) {
    const struct {
        const char* Record;
        const char* Answer;
    } cases[] = {
        {"KR|WS7|RN208|KTN|GD261218|G#4711|",
         "KA|ASUR|CTRequest lacks KC, check the PMS|KC|WS7|G#4711|"},
        {"KR|KC2|WS|RN208|KTN|GD261218|", "KA|ASUR|CTRequest lacks WS, check the PMS|KC2|WS|"},
        {"KR|KC2|WS7|KTN|GD261218|", "KA|ASUR|CTRequest lacks RN, check the PMS|KC2|WS7|"},
        {"KR|KC2|WS7|RN208|GD261218|", "KA|ASUR|CTRequest lacks KT, check the PMS|KC2|WS7|"},
        {"KR|KC2|WS7|RN208|KTN|", "KA|ASUR|CTRequest lacks GD, check the PMS|KC2|WS7|"},
        {"KR|KC2|WS7|RN208|KTO|GD261218|G#1|",
         "KA|ASUR|CTOne-shot keys not supported, use new|KC2|WS7|G#1|"},
        {"KR|KC2|WS7|RN208|KTX|GD261218|", "KA|ASUR|CTUnknown key type X|KC2|WS7|"},
        {"KR|KC2|WS7|RN208|KTN|GD261218|K#2|", "KA|ASUR|CTOne key per request (K#1)|KC2|WS7|"},
        {"KR|KC2|WS7|RN208|KTN|GD261218|K#1x|", "KA|ASUR|CTOne key per request (K#1)|KC2|WS7|"},
        {"KR|KC9|WS7|RN208|KTN|GD261218|", "KA|ASNG|CTUnknown encoder 9, choose another|KC9|WS7|"},
        {"KR|KCA|WS7|RN208|KTN|GD261218|", "KA|ASNG|CTUnknown encoder A, choose another|KCA|WS7|"},
        {"KR|KC2|WS7|RNA12|KTN|GD261218|", "KA|ASNG|CTINVALID ROOM|KC2|WS7|"},
        {"KR|KC2|WS7|RN123456789|KTN|GD261218|", "KA|ASNG|CTINVALID ROOM|KC2|WS7|"},
        {"KR|KC2|WS7|RN208|KTN|GD261318|", "KA|ASUR|CTInvalid GD, check the stay dates|KC2|WS7|"},
        {"KR|KC2|WS7|RN208|KTN|GD270229|", "KA|ASUR|CTInvalid GD, check the stay dates|KC2|WS7|"},
        {"KR|KC2|WS7|RN208|KTN|GD20261218|", "KA|ASUR|CTInvalid GD, check the stay dates|KC2|WS7|"},
        {"KR|KC2|WS7|RN208|KTN|GD261218|DT24:00|",
         "KA|ASUR|CTInvalid DT, check the stay dates|KC2|WS7|"},
        {"KR|KC2|WS7|RN208|KTN|GD261218|GA26121|",
         "KA|ASUR|CTInvalid GA, check the stay dates|KC2|WS7|"},
        {"KR|KC2|WS7|RN208|KTN|GD261218|TI1261|",
         "KA|ASUR|CTInvalid TI, check the stay dates|KC2|WS7|"},
        {"KR|KC2|WS7|RN208|KTN|GD261214|",
         "KA|ASUR|CTDeparture not after arrival, check it|KC2|WS7|"},
        {"KR|KC2|WS7|RN208|KTN|GA261220|GD261218|",
         "KA|ASUR|CTDeparture not after arrival, check it|KC2|WS7|"},
        {"KD|KC2|WS7|G#4711|", "KA|ASUR|CTRequest lacks RN, check the PMS|KC2|WS7|G#4711|"},
        {"KD|KC4|WS7|RN208|", "KA|ASNG|CTUnknown encoder 4, choose another|KC4|WS7|"},
        {"KD|KC1|WS7|RN20-8|", "KA|ASNG|CTINVALID ROOM|KC1|WS7|"},
        {"KZ|WS7|", "KZ|ASUR|CTRequest lacks KC, check the PMS|KC|WS7|"},
        {"KZ|KC5|WS7|", "KZ|ASNG|CTUnknown encoder 5, choose another|KC5|WS7|"},
        {"KM|KC1|WS7|RN208|RO207|G#4711|",
         "KA|ASUR|CTLock is offline: make a new key|KC1|WS7|G#4711|"},
    };
    // Streaming the record means a failing row names itself.
    for (const auto& c : cases)
        EXPECT_EQ(Refusal(c.Record), c.Answer) << c.Record;
}

// DA in a record does not move the check-in date: with GA261214, DA261215 and TI081500 the
// check-in is the 14th at 08:15. Without TI it is the 14th at now's 10:20:30.
TEST_F(FiasKeyRequestTest, IssueRequestTakesTheStayFromTheRecord) {
    const struct {
        const char* Record;
        TDateTime CheckIn, CheckOut;
    } cases[] = {
        // No GA: the check-in is now; no DT: the DepartureTime setting.
        {"KR|KC1|WS7|RN208|KTN|GD261218|", now, At(2026, 12, 18, 11, 0)},
        {"KR|KC1|WS7|RN208|KTN|GD261218|DT|", now, At(2026, 12, 18, 11, 0)},
        {"KR|KC1|WS7|RN208|KTN|GD261218|DT9:15|", now, At(2026, 12, 18, 9, 15)},
        // GA at the request's time of day, or at now's.
        {"KR|KC1|WS7|RN208|KTN|GA261214|GD261218|DT11:30|DA261215|TI081500|",
         At(2026, 12, 14, 8, 15), At(2026, 12, 18, 11, 30)},
        {"KR|KC1|WS7|RN208|KTN|GA261214|GD261218|", At(2026, 12, 14, 10, 20, 30),
         At(2026, 12, 18, 11, 0)},
    };
    for (const auto& c : cases) {
        const FiasKeyRequest request = Read(c.Record);
        const auto* issue = std::get_if<FiasIssueRequest>(&request);
        ASSERT_NE(issue, nullptr) << c.Record;
        // Times are compared as formatted text to the second, so a failure shows readable dates.
        EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", issue->CheckIn),
                  FormatDateTime("yyyy-mm-dd hh:nn:ss", c.CheckIn))
            << c.Record;
        EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", issue->CheckOut),
                  FormatDateTime("yyyy-mm-dd hh:nn:ss", c.CheckOut))
            << c.Record;
    }
}

TEST_F(FiasKeyRequestTest, IssueRequestCarriesEverythingTheIssueNeeds) {
    const FiasKeyRequest request =
        Read("KR|KC2|WS7|RN208|KTD|GD261218|DT11:30|G#4711|GNMeier|K#1|KO0 1|$1t1|$2t2|$3|");
    const auto* issue = std::get_if<FiasIssueRequest>(&request);
    ASSERT_NE(issue, nullptr);
    EXPECT_EQ(issue->KeyType, FiasKeyType::Duplicate);
    EXPECT_EQ(issue->Encoder.At, EncoderRoute::Where::Remote);
    EXPECT_EQ(issue->Encoder.Desk, (FiasAddress{"10.0.0.12", 8886}));
    EXPECT_EQ(issue->RoomNumber, "208");
    EXPECT_EQ(issue->Room, (LockRoom{"00", "02", "0208"}));
    EXPECT_EQ(issue->RegisterId, "4711");
    EXPECT_EQ(issue->GuestName, "Meier");
    EXPECT_EQ(issue->KeyOptions, "0 1");
    EXPECT_EQ(issue->Track1, "t1");
    EXPECT_EQ(issue->Track2, "t2");
    EXPECT_EQ(issue->Track3, "");
    EXPECT_EQ(issue->To.Kc, "2");
    EXPECT_EQ(issue->To.Ws, "7");
    EXPECT_EQ(issue->To.RegisterId, "4711");
    EXPECT_TRUE(issue->To.HadTrack2);

    // K#01 is one key, as K#1 is.
    const FiasKeyRequest local = Read("KR|KC01|WS7|RN1201|KTN|GD261218|K#01|");
    ASSERT_TRUE(std::holds_alternative<FiasIssueRequest>(local));
    EXPECT_EQ(std::get<FiasIssueRequest>(local).Encoder.At, EncoderRoute::Where::Local);
    EXPECT_EQ(std::get<FiasIssueRequest>(local).KeyType, FiasKeyType::New);
    // Without G# in the request, the answer target carries no register id, so the answer will echo
    // none.
    EXPECT_EQ(std::get<FiasIssueRequest>(local).To.RegisterId, std::nullopt);
}

TEST_F(FiasKeyRequestTest, DeleteAndReadRequests) {
    // A delete needs only KC, WS and RN; here it carries the mapped room, the G# and the local
    // route of KC1.
    const FiasKeyRequest del = Read("KD|KC1|WS7|RN208|G#4711|");
    ASSERT_TRUE(std::holds_alternative<FiasDeleteRequest>(del));
    EXPECT_EQ(std::get<FiasDeleteRequest>(del).Room, (LockRoom{"00", "02", "0208"}));
    EXPECT_EQ(std::get<FiasDeleteRequest>(del).RegisterId, "4711");
    EXPECT_EQ(std::get<FiasDeleteRequest>(del).Encoder.At, EncoderRoute::Where::Local);

    // A read needs no room. KC3 resolves to the second remote desk, and its answer keeps the type
    // KZ rather than KA.
    const FiasKeyRequest read = Read("KZ|KC3|WS7|DA261215|TI102030|");
    ASSERT_TRUE(std::holds_alternative<FiasReadRequest>(read));
    EXPECT_EQ(std::get<FiasReadRequest>(read).Encoder.Desk, (FiasAddress{"10.0.0.13", 8886}));
    EXPECT_EQ(std::get<FiasReadRequest>(read).To.Type, "KZ");
}

TEST_F(FiasKeyRequestTest, AnswersRepeatTheRequestAndSayWhatHappened) {
    // Target KR, encoder 2, workstation 7, register 4711, no $2 in the request. A written key
    // answers KA with AS OK, echoes KC, WS and G#, and adds the card value 0xB2C3 as $2 in
    // upper-case hex.
    FiasAnswerTo to{"KR", "2", "7", "4711", false};
    FiasOutcome written{FiasSituation::KeyWritten, "208", 0xB2C3, {}};
    EXPECT_EQ(BuildFiasAnswer(to, written, english).Text(),
              "KA|ASOK|CTRoom 208 key ready, take the card|KC2|WS7|G#4711|$2B2C3|");
    // The request's own $2 is never answered with another.
    to.HadTrack2 = true;
    EXPECT_EQ(BuildFiasAnswer(to, written, english).Text(),
              "KA|ASOK|CTRoom 208 key ready, take the card|KC2|WS7|G#4711|");
    // Without a register id the G# field is left out. A busy encoder answers AS BY and a missing
    // card AS RY, each CT naming the encoder from KC.
    to.RegisterId.reset();
    EXPECT_EQ(
        BuildFiasAnswer(to, {FiasSituation::EncoderBusy, "", std::nullopt, {}}, english).Text(),
        "KA|ASBY|CTEncoder 2 busy, try again|KC2|WS7|");
    EXPECT_EQ(BuildFiasAnswer(to, {FiasSituation::NoCard, "", std::nullopt, {}}, english).Text(),
              "KA|ASRY|CTPut a card on encoder 2|KC2|WS7|");

    // The Chinese style keeps the same fields and status; only the CT text differs.
    const FiasAnswerStyle chinese{FiasTextLanguage::Chinese, utf8, rooms};
    EXPECT_EQ(
        BuildFiasAnswer(to, {FiasSituation::EncoderBusy, "", std::nullopt, {}}, chinese).Text(),
        "KA|ASBY|CT发卡器2正忙，请稍后再试|KC2|WS7|");
}

TEST_F(FiasKeyRequestTest, AnswerStaysOneRecordWhateverTheRequestRepeats) {
    // WS and G# of 700 characters each are cut to 100 in the answer, and the whole record stays
    // within 2000 characters.
    const FiasAnswerTo to{"KR", "1", std::string(700, 'w'), std::string(700, 'g'), false};
    const FiasRecord answer =
        BuildFiasAnswer(to, {FiasSituation::KeyWritten, "208", 1, {}}, english);
    EXPECT_EQ(answer.Value("WS"), std::string(100, 'w'));
    EXPECT_EQ(answer.Value("G#"), std::string(100, 'g'));
    EXPECT_LE(answer.Text().size(), 2000u);
}

TEST_F(FiasKeyRequestTest, ReadAnswerNamesThePmsRoomAndTheStay) {
    const FiasAnswerTo to{"KZ", "1", "7", std::nullopt, false};
    // A read answer gives the card's room code 0208 back as RN208, its check-out as GD261218 and
    // DT11:30, and G# and GN from the card's register and name, in that order after KC and WS.
    FiasOutcome read{FiasSituation::CardRead, "", 0x1234, {}};
    read.Card = {"0208", At(2026, 12, 18, 11, 30), "4711", "Meier"};
    EXPECT_EQ(BuildFiasAnswer(to, read, english).Text(),
              "KZ|ASOK|CTCard opens room 208|KC1|WS7|RN208|GD261218|DT11:30|G#4711|GNMeier|");
    // What the read could not tell is left out; a room code the PMS has no
    // number for goes out as it is.
    read.Card = {"A-17", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(BuildFiasAnswer(to, read, english).Text(),
              "KZ|ASOK|CTCard opens room A-17|KC1|WS7|RNA-17|");
    EXPECT_EQ(BuildFiasAnswer(to, {FiasSituation::NoCard, "", std::nullopt, {}}, english).Text(),
              "KZ|ASRY|CTPut a card on encoder 1|KC1|WS7|");
    // A card whose room nothing tells: what is known, and the clerk told so.
    EXPECT_EQ(
        BuildFiasAnswer(to, {FiasSituation::CardNumberOnly, "4660", 4660, {}}, english).Text(),
        "KZ|ASOK|CTCard 4660 read, its room not on record|KC1|WS7|");
}

TEST_F(FiasKeyRequestTest, ChineseClearTextsFallBackToEnglishWhereTheCodePageLacksThem) {
    const FiasAnswerTo to{"KZ", "1", "7", std::nullopt, false};
    FiasOutcome read{FiasSituation::CardRead, "", std::nullopt, {}};
    read.Card = {"0208", At(2026, 12, 18, 11, 30), "4711", "张伟"};
    const FiasAnswerStyle gbkChinese{FiasTextLanguage::Chinese, gbk, rooms};
    // GBK can carry both the Chinese clear text and the Chinese guest name, so both go out
    // unchanged.
    EXPECT_EQ(BuildFiasAnswer(to, read, gbkChinese).Text(),
              "KZ|ASOK|CT此卡可开208房|KC1|WS7|RN208|GD261218|DT11:30|G#4711|GN张伟|");
    // The guest name cannot be held either: the clerk sees question marks.
    const FiasAnswerStyle cp1252Chinese{FiasTextLanguage::Chinese, cp1252, rooms};
    // CP1252 can carry neither: the clear text falls back to English and the two-character name
    // becomes two question marks, after which the whole answer converts to CP1252.
    const FiasRecord answer = BuildFiasAnswer(to, read, cp1252Chinese);
    EXPECT_EQ(answer.Text(),
              "KZ|ASOK|CTCard opens room 208|KC1|WS7|RN208|GD261218|DT11:30|G#4711|GN??|");
    EXPECT_TRUE(cp1252.FromUtf8(answer.Text()).has_value());
}

TEST_F(FiasKeyRequestTest, EveryClearTextFitsForTheLongestNumbers) {
    const FiasAnswerTo to{"KR", "9999", "7", std::nullopt, false};
    // Runs every situation up to RecordsDown in both languages, with eight-digit room and card
    // values and a four-digit KC. Each clear text must convert to GBK, fit FiasClearTextMax bytes
    // and contain no '{'.
    for (int s = 0; s <= static_cast<int>(FiasSituation::RecordsDown); ++s) {
        const FiasOutcome outcome{static_cast<FiasSituation>(s),
                                  "12345678",
                                  std::nullopt,
                                  {"12345678", std::nullopt, std::nullopt, std::nullopt}};
        for (const auto& style : {FiasAnswerStyle{FiasTextLanguage::English, utf8, rooms},
                                  FiasAnswerStyle{FiasTextLanguage::Chinese, gbk, rooms}}) {
            const std::string text = FiasClearText(to, outcome, style);
            const auto bytes = gbk.FromUtf8(text);
            ASSERT_TRUE(bytes.has_value()) << text;
            EXPECT_LE(bytes->size(), FiasClearTextMax) << text;
            EXPECT_EQ(text.find('{'), std::string::npos) << text;
        }
    }
    // A value from the PMS cannot make it longer.
    const FiasAnswerTo wide{"KR", std::string(60, '9'), "7", std::nullopt, false};
    const FiasAnswerStyle chinese{FiasTextLanguage::Chinese, utf8, rooms};
    const std::string cut =
        FiasClearText(wide, {FiasSituation::UnknownEncoder, "", std::nullopt, {}}, chinese);
    EXPECT_EQ(cut, "未知发卡器" + std::string(35, '9'));
}

TEST_F(FiasKeyRequestTest, UnreadableRecordIsRefusedWithWhatCouldBeRead) {
    // The partial record holds KC, WS, GN and G#; both refusals echo KC, WS and G#, and only the
    // CT tells the code-page fault from the malformed one.
    const FiasRecord partial = Record("KR|KC2|WS7|GN??|G#4711|");
    const FiasRefusal unconvertible =
        RefuseUnreadableKeyRecord(partial, FiasRecordFault::NotInCodePage);
    EXPECT_EQ(BuildFiasAnswer(unconvertible.To, unconvertible.Outcome, english).Text(),
              "KA|ASUR|CTRecord unreadable, check the code page|KC2|WS7|G#4711|");
    // A record that does not parse is no matter of the code page.
    const FiasRefusal malformed = RefuseUnreadableKeyRecord(partial, FiasRecordFault::Malformed);
    EXPECT_EQ(BuildFiasAnswer(malformed.To, malformed.Outcome, english).Text(),
              "KA|ASUR|CTMalformed record, check the PMS|KC2|WS7|G#4711|");
}

} // namespace
} // namespace keyvane
