/*
 * Tests for FiasFramer, which cuts STX/ETX-delimited records out of a byte stream fed in arbitrary
 * chunks, and for the FiasFramed and IsWellFramed helpers. FeedAll turns each frame into a
 * comparable string, and each table case runs twice: once with its own chunks and once a byte at a
 * time through Bytewise. Each run uses a fresh framer, so every case starts from an empty state.
 */
#include "fias/FiasFramer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keyvane {
namespace {

// One-byte strings holding the STX and ETX delimiters, so cases can be written as S + payload + E.
const std::string S(1, '\x02'), E(1, '\x03');

// Records as their text, drops as "drop:" and the first words of the line.
std::vector<std::string> FeedAll(FiasFramer& framer, const std::vector<std::string>& chunks) {
    std::vector<std::string> seen;
    // A dropped frame keeps only its text before the first comma; with no comma, find gives npos
    // and substr keeps the whole string.
    for (const auto& chunk : chunks)
        for (const auto& frame : framer.Feed(chunk))
            seen.push_back(frame.FrameKind == FiasFrame::Kind::Record
                               ? frame.Bytes
                               : "drop:" + frame.Bytes.substr(0, frame.Bytes.find(',')));
    return seen;
}

// One-character chunks force a Feed call at every possible boundary, including between the
// delimiters and the payload.
std::vector<std::string> Bytewise(const std::string& bytes) {
    std::vector<std::string> chunks;
    for (const char c : bytes)
        chunks.emplace_back(1, c);
    return chunks;
}

TEST(FiasFramer, CutsRecordsOutOfAnyChunks) {
    // One byte over the limit must be dropped, while exactly MaxRecordBytes must still pass, which
    // pins the limit as inclusive.
    const std::string tooLong(FiasFramer::MaxRecordBytes + 1, 'a');
    const std::string longest(FiasFramer::MaxRecordBytes, 'b');
    const struct {
        const char* Name;
        std::vector<std::string> Chunks;
        std::vector<std::string> Expected;
    } cases[] = {
        {"one record", {S + "LS|DA261215|" + E}, {"LS|DA261215|"}},
        {"split over chunks", {S + "KR|KC2|", "WS7|RN20", "8|" + E}, {"KR|KC2|WS7|RN208|"}},
        {"split at the frame bytes", {S, "LA|", E}, {"LA|"}},
        {"merged", {S + "LS|" + E + S + "LA|" + E + S + "KZ|" + E}, {"LS|", "LA|", "KZ|"}},
        {"garbage around",
         {"\r\nxx" + E + "|" + S + "LA|" + E + "\r\n" + S + "KD|" + E + "zz"},
         {"LA|", "KD|"}},
        {"empty record", {S + E}, {""}},
        {"STX inside starts over",
         {S + "KR|KC1|" + S + "LA|" + E},
         {"drop:FIAS record cut short by a new STX", "LA|"}},
        {"longest taken", {S + longest + E}, {longest}},
        {"too long dropped once, the next taken",
         {S + tooLong + E + S + "LA|" + E},
         {"drop:FIAS record longer than 2000 bytes", "LA|"}},
        {"too long cut off by the next STX",
         {S + tooLong + S + "LA|" + E},
         {"drop:FIAS record longer than 2000 bytes", "LA|"}},
        {"ETX of a too long record split off",
         {S + tooLong, tooLong, E + "LS|" + E, S + "LE|" + E},
         {"drop:FIAS record longer than 2000 bytes", "LE|"}},
    };
    // In the split-off ETX case, the "LS|" and ETX that follow the dropped record's ETX have no
    // opening STX, so they are skipped as garbage.
    for (const auto& c : cases) {
        FiasFramer whole;
        EXPECT_EQ(FeedAll(whole, c.Chunks), c.Expected) << c.Name;
        // The same bytes a byte at a time give the same frames.
        std::string all;
        for (const auto& chunk : c.Chunks)
            all += chunk;
        // This needs a separate framer because a framer carries a partial record over from one
        // Feed call to the next.
        FiasFramer single;
        EXPECT_EQ(FeedAll(single, Bytewise(all)), c.Expected) << c.Name << ", byte by byte";
    }
}

TEST(FiasFramer, DroppedRecordIsOneLineNamingItsStart) {
    FiasFramer framer;
    // The 3000 newlines push the record past the limit, so the drop text must name the record's
    // opening bytes without copying its line breaks.
    const auto frames = framer.Feed(S + "KR|KC1|" + std::string(3000, '\n') + E);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].FrameKind, FiasFrame::Kind::Dropped);
    EXPECT_EQ(frames[0].Bytes.find('\n'), std::string::npos);
    EXPECT_NE(frames[0].Bytes.find("KR|KC1|"), std::string::npos) << frames[0].Bytes;
}

// FiasFramed returns an empty string when the payload itself contains STX or ETX. IsWellFramed
// also rejects unframed text, two records together, and oversized ones.
TEST(FiasFramer, FramesOnlyWhatReadsBackAsOneRecord) {
    EXPECT_EQ(FiasFramed("LA|"), S + "LA|" + E);
    EXPECT_TRUE(IsWellFramed(FiasFramed("KA|ASOK|")));
    EXPECT_EQ(FiasFramed("KA|CT" + E + "|"), "");
    EXPECT_EQ(FiasFramed("KA|CT" + S + "|"), "");
    EXPECT_FALSE(IsWellFramed("LA|"));
    EXPECT_FALSE(IsWellFramed(S + "LA|" + E + S + "LA|" + E));
    EXPECT_FALSE(IsWellFramed(S + std::string(FiasFramer::MaxRecordBytes + 1, 'a') + E));
}

} // namespace
} // namespace keyvane
