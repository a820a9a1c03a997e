/*
 * Turns the outcome of a lock request into the answer record sent back over the FIAS link. A table
 * gives each situation a status code and a Chinese and an English clear-text pattern.
 * FiasClearText fills the pattern's {kc} and {x} placeholders, cuts it to FiasClearTextMax
 * characters, and uses the Chinese text only when that is the chosen language and the code page
 * can hold it, else the English one. BuildFiasAnswer puts the status and that text into a KA or KZ
 * record, echoes the request's fields trimmed to EchoMax characters, and adds card details for a
 * card read.
 */
#include "fias/FiasAnswer.h"

#include "fias/FiasCodePage.h"
#include "desk/RoomMap.h"

#include <cstdio>
#include <iterator>

namespace keyvane {
namespace {

// One row of the answer table: the status goes in the AS field, and the language chosen picks one
// of the two patterns.
struct SituationText {
    FiasSituation Situation;
    const char* Status;
    const char* Chinese;
    const char* English;
};

// Every answer the link gives, with what it tells the clerk to do. Patterns
// stay within 40 characters for an encoder number of up to four digits and
// a room number of up to eight; Chinese ones within 40 bytes in GBK.
constexpr SituationText Texts[] = {
    {FiasSituation::KeyWritten, "OK", "{x}房卡已制好，请取卡", "Room {x} key ready, take the card"},
    {FiasSituation::CopyWritten, "OK", "{x}房复制卡已制好，请取卡",
     "Room {x} copy key ready, take it"},
    {FiasSituation::CheckedOut, "OK", "{x}房已在门锁系统退房", "Room {x} checked out on the locks"},
    {FiasSituation::CardRead, "OK", "此卡可开{x}房", "Card opens room {x}"},
    {FiasSituation::EncoderBusy, "BY", "发卡器{kc}正忙，请稍后再试",
     "Encoder {kc} busy, try again"},
    {FiasSituation::NoCard, "RY", "请在发卡器{kc}上放卡", "Put a card on encoder {kc}"},
    {FiasSituation::CardNotWritten, "RY", "发卡器{kc}写卡失败，请检查卡片后重试",
     "Encoder {kc}: no card written, check it"},
    {FiasSituation::EncoderSilent, "RY", "发卡器{kc}无响应，请检查连接",
     "Encoder {kc} not answering, check it"},
    {FiasSituation::RemoteDeskDown, "RY", "发卡器{kc}的电脑{x}无响应", "No answer from desk {x}"},
    {FiasSituation::DeskNotStarted, "RY", "发卡器{kc}的电脑未启动，请先启动",
     "Desk of encoder {kc} not started yet"},
    {FiasSituation::AnswerTooLate, "RY", "发卡器{kc}超时，请检查卡片",
     "Encoder {kc} too slow, check the card"},
    {FiasSituation::MissingField, "UR", "请求缺少{x}，请检查PMS",
     "Request lacks {x}, check the PMS"},
    {FiasSituation::OneShotKey, "UR", "不支持一次性卡，请制新卡",
     "One-shot keys not supported, use new"},
    {FiasSituation::UnknownKeyType, "UR", "未知卡类型{x}", "Unknown key type {x}"},
    {FiasSituation::OneKeyOnly, "UR", "每次只能制一张卡", "One key per request (K#1)"},
    {FiasSituation::BadDate, "UR", "{x}无效，请检查日期", "Invalid {x}, check the stay dates"},
    {FiasSituation::DepartureFirst, "UR", "离店时间不晚于入住，请检查",
     "Departure not after arrival, check it"},
    {FiasSituation::InvalidRoom, "NG", "INVALID ROOM", "INVALID ROOM"},
    {FiasSituation::UnknownEncoder, "NG", "未知发卡器{kc}，请另选",
     "Unknown encoder {kc}, choose another"},
    {FiasSituation::OnlineKeyChange, "UR", "离线门锁不能改卡，请重新制卡",
     "Lock is offline: make a new key"},
    {FiasSituation::CardNumberOnly, "OK", "已读卡{x}，无此卡的房间记录",
     "Card {x} read, its room not on record"},
    {FiasSituation::Unreadable, "UR", "记录无法读取，请检查编码",
     "Record unreadable, check the code page"},
    {FiasSituation::Malformed, "UR", "记录格式有误，请检查PMS", "Malformed record, check the PMS"},
    {FiasSituation::Stopping, "RY", "门锁接口正在停止，请稍后再试",
     "Lock side stopping, try again later"},
    {FiasSituation::CheckOutWaiting, "RY", "退房在等发卡器{kc}，请稍后重试",
     "Check-out waits for encoder {kc}, retry"},
    {FiasSituation::DeparturePast, "UR", "离店时间已过，不能制卡", "Departure is past, no key made"},
    {FiasSituation::DepartureBeyondCard, "UR", "离店时间超出卡片范围，不能制卡",
     "Departure beyond what a card holds"},
    {FiasSituation::RecordsDown, "RY", "记录库不可用，未制卡，请稍后重试",
     "Records unavailable, no key; retry"},
};

const SituationText& Lookup(FiasSituation situation) {
    for (const auto& t : Texts)
        if (t.Situation == situation)
            return t;
    // A situation with no row gets the last row, so an unlisted situation is answered as
    // RecordsDown rather than with an invalid reference.
    return Texts[std::size(Texts) - 1];
}

// Limits in UTF-8 characters, not bytes, since both are applied through FirstCharacters.
constexpr std::size_t EchoMax = 100;
constexpr std::size_t GuestNameMax = 40;

void Replace(std::string& text, std::string_view name, std::string_view value) {
    // The search resumes after the inserted value, so a value that itself contains the placeholder
    // is not replaced again. For example, {x} = "12" turns "Card opens room {x}" into "Card opens
    // room 12".
    for (std::size_t at = text.find(name); at != std::string::npos;
         at = text.find(name, at + value.size()))
        text.replace(at, name.size(), value);
}

// At most `count` UTF-8 characters of `text`.
std::string FirstCharacters(std::string_view text, std::size_t count) {
    // Counts only lead bytes and skips continuation bytes (10xxxxxx), so a multibyte character is
    // never split. With count 1 and "房卡", the second lead byte at offset 3 ends the loop, giving
    // "房". A count of 0 gives an empty string, and a shorter text is returned whole.
    std::size_t end = 0;
    for (std::size_t characters = 0; end < text.size(); ++end) {
        if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            continue;
        if (characters++ == count)
            break;
    }
    return std::string(text.substr(0, end));
}

// For a card with no room code, {x} and RN stay empty.
std::string CardRoomNumber(const FiasCardContent& card, const RoomMap& rooms) {
    // A room the PMS does not know by our table still tells the clerk something.
    if (card.RoomCode)
        return rooms.RoomNumber(*card.RoomCode).value_or(*card.RoomCode);
    return {};
}

} // namespace

const char* FiasStatus(FiasSituation situation) {
    return Lookup(situation).Status;
}

const char* FiasClearTextPattern(FiasSituation situation, FiasTextLanguage language) {
    const SituationText& t = Lookup(situation);
    return language == FiasTextLanguage::Chinese ? t.Chinese : t.English;
}

std::string FiasClearText(const FiasAnswerTo& to, const FiasOutcome& outcome,
                          const FiasAnswerStyle& style) {
    // A card read shows the room that the card opens; every other situation shows the detail that
    // the outcome carries.
    const std::string detail = outcome.Situation == FiasSituation::CardRead
                                   ? CardRoomNumber(outcome.Card, style.Rooms)
                                   : outcome.Detail;
    const auto render = [&](FiasTextLanguage language) {
        std::string text = FiasClearTextPattern(outcome.Situation, language);
        Replace(text, "{kc}", to.Kc);
        Replace(text, "{x}", detail);
        // The text is cut before the code page is checked, so CanHold judges the text that is
        // actually sent.
        return FirstCharacters(text, FiasClearTextMax);
    };
    if (style.Language == FiasTextLanguage::Chinese) {
        std::string chinese = render(FiasTextLanguage::Chinese);
        if (style.CodePage.CanHold(chinese))
            return chinese;
    }
    // English is the fallback both when English is chosen and when the code page cannot hold the
    // Chinese text; Representable then converts it to what the code page can carry.
    return style.CodePage.Representable(render(FiasTextLanguage::English));
}

FiasRecord BuildFiasAnswer(const FiasAnswerTo& to, const FiasOutcome& outcome,
                           const FiasAnswerStyle& style) {
    // Cut so that any answer, whatever the request repeated, stays well
    // within the 2000 bytes of a record.
    const auto shown = [&](const std::string& value) {
        // Converts to the code page first and then cuts, so the limit counts characters that are
        // actually sent.
        return FirstCharacters(style.CodePage.Representable(value), EchoMax);
    };
    const bool read = to.Type == "KZ";
    // A KZ (read) request is answered with a KZ record, and every other request with KA.
    FiasRecord answer(read ? "KZ" : "KA");
    answer.Add("AS", FiasStatus(outcome.Situation));
    answer.Add("CT", FiasClearText(to, outcome, style));
    answer.Add("KC", shown(to.Kc));
    answer.Add("WS", shown(to.Ws));
    if (read && outcome.Situation == FiasSituation::CardRead) {
        const FiasCardContent& card = outcome.Card;
        answer.Add("RN", shown(CardRoomNumber(card, style.Rooms)));
        if (card.CheckOut) {
            answer.Add("GD", FormatDateTime("yymmdd", *card.CheckOut));
            answer.Add("DT", FormatDateTime("hh:nn", *card.CheckOut));
        }
        // The register id on the card wins; the request's own id is used only when the card has
        // none.
        if (const auto& id = card.RegisterId ? card.RegisterId : to.RegisterId)
            answer.Add("G#", shown(*id));
        if (card.GuestName)
            answer.Add("GN", FirstCharacters(shown(*card.GuestName), GuestNameMax));
        // A successful read returns here, so no $2 card number is added to it.
        return answer;
    }
    if (to.RegisterId)
        answer.Add("G#", shown(*to.RegisterId));
    // The card number is sent in uppercase hex only for a write, when it is known and the request
    // carried no track-2 data: 255 becomes "FF". Twenty-four bytes hold the 16 digits of any
    // 64-bit value.
    if (!read && outcome.CardNo && !to.HadTrack2) {
        char hex[24];
        std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(*outcome.CardNo));
        answer.Add("$2", hex);
    }
    return answer;
}

} // namespace keyvane
