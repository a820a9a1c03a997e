#include "device/Keyvane.h"

#include "common/TextConvert.h"
#include "device/CardText.h"
#include "encoder/EncoderLibrary.h"
#include "log/LogFile.h"
#include "settings/Option.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

namespace keyvane {
namespace {

constexpr std::size_t ResultSize = 81;
constexpr std::size_t ReadSize = 61;
constexpr int RoomCardConstant = 2;
constexpr auto ReadBackWait = std::chrono::milliseconds(500);

using ResultBuffer = std::array<char, ResultSize>;

// The bytes up to the first NUL, at most the whole buffer.
std::string BufferText(const char* buffer, std::size_t size) {
    const void* nul = std::memchr(buffer, '\0', size);
    return std::string(
        buffer, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer) : size);
}

// A fixed number of bytes, NULs included.
std::string FullText(const ResultBuffer& buffer, std::size_t count) {
    return std::string(buffer.data(), count);
}

// A text for a log line: control bytes written out, trailing zeros left off.
std::string Shown(std::string_view text) {
    const std::size_t end = text.find_last_not_of('\0');
    return ShowControlBytes(text.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

template <std::size_t N> void CopyText(std::array<char, N>& buffer, std::string_view text) {
    const std::size_t n = std::min(text.size(), N - 1);
    std::memcpy(buffer.data(), text.data(), n);
    buffer[n] = '\0';
}

// RoomCard into a buffer of spaces, the wait, then GetCardInfo into the
// same buffer: what the write's result text began with, and what reads back.
struct WrittenCard {
    std::string Written;
    ResultBuffer Result;
};

WrittenCard WriteAndReadBack(EncoderLibrary& encoder, int hotelId, int customerNo,
                             TDateTime issuedAt, unsigned char deadbolt, std::string_view checkOut,
                             std::string_view roomNo) {
    encoder.IniUsb();
    std::array<char, 13> issueTime;
    CopyText(issueTime, FormatDateTime("yymmddhhnnss", issuedAt));
    std::array<char, 11> checkOutBuffer;
    CopyText(checkOutBuffer, checkOut);
    std::array<char, 9> room;
    CopyText(room, roomNo);
    WrittenCard card;
    card.Result.fill(' ');

    encoder.RoomCard(hotelId, customerNo, issueTime.data(), deadbolt, checkOutBuffer.data(),
                     room.data(), RoomCardConstant, card.Result.data());
    card.Written = BufferText(card.Result.data(), card.Result.size()).substr(0, 16);

    std::this_thread::sleep_for(ReadBackWait);

    encoder.GetCardInfo(card.Result.data(), hotelId, customerNo);
    return card;
}

// Neither call touched the buffer of spaces: the encoder never answered.
bool NothingCameBack(const ResultBuffer& buffer) {
    return std::all_of(buffer.begin(), buffer.end(), [](char c) { return c == ' ' || c == '\0'; });
}

} // namespace

TKeyvane::TKeyvane(EncoderLibrary& encoder, TOption& option, TLogFile& log, const Clock& clock)
    : encoder_(encoder), option_(option), log_(log), clock_(clock) {
    Status().SetClock(clock);
}

void TKeyvane::ShowOptionDialog() {
    if (showOptionDialog_)
        showOptionDialog_();
}

const std::string& TKeyvane::SimulatorName() const {
    return encoder_.SimulatorName();
}

bool TKeyvane::Open() {
    if (encoder_.IniUsbDevice() != 0) {
        Status().NotAnswered("打开发卡器");
        log_.WriteLog("连接发卡器失败");
        log_.WriteLog("发卡器打开失败");
        return false;
    }
    Status().Answered("打开发卡器");
    log_.WriteLog("连接USB发卡器成功");

    std::array<char, ResultSize> identity;
    identity.fill(' ');
    identity[ResultSize - 1] = '\0';
    const int result = encoder_.ReadBianHaoID(identity.data());
    const std::string text = BufferText(identity.data(), identity.size());

    const auto hotelId = TryStrToInt("$" + std::string(Copy(text, 7, 4)));
    const auto customerNo = TryStrToInt("$" + std::string(Copy(text, 11, 4)));
    if (!hotelId || !customerNo) {
        // Without a readable identity the encoder is no use; say so rather than raise.
        log_.WriteLog("发卡器标识无效: " + text);
        return false;
    }

    encoder_.Buzzer(*hotelId, *customerNo);
    log_.WriteLog("CardNo=" + std::to_string(result));
    log_.WriteLog("HotelID=" + std::to_string(*hotelId));
    log_.WriteLog("Bianhao=" + std::to_string(*customerNo));
    log_.WriteLog("发卡器打开成功");
    return true;
}

void TKeyvane::Beep() {
    encoder_.Buzzer(option_.HotelID.load(), option_.Bianhao.load());
}

bool TKeyvane::Close() {
    // Nothing to close: each call connects afresh. The window must not go
    // on saying 已连接 all the same.
    Status().Closed("关闭串口");
    return true;
}

bool TKeyvane::WriteCard(const std::string&, const std::string&, const std::string&,
                         const std::string& RoomNo, const std::string&, TDateTime, TDateTime,
                         TDateTime CheckOutDate, TDateTime CheckOutTime, bool,
                         std::int64_t& CardNo) {
    // A control character would cut the room text short at the library (a
    // zero byte) or write a code no lock holds: either way another room.
    if (HasControlCharacter(RoomNo)) {
        log_.WriteLog("房间号含有控制字符，不能发卡: " + ShowControlBytes(RoomNo));
        log_.WriteLog("发卡失败");
        return false;
    }
    // A cut room code would write a card for another room.
    if (RoomNo.size() > CardText::RoomMax) {
        log_.WriteLog("房间号超过8个字符，不能发卡: " + RoomNo);
        log_.WriteLog("发卡失败");
        return false;
    }
    // The card holds a two-digit year: a check-out outside 2000 to 2099 would
    // wrap into another century, a card that never expires or one already
    // expired. Nor is one held at 2099: a key must not outlive its stay.
    DateTimeParts checkOut = DecodeDateTime(CheckOutDate);
    const DateTimeParts checkOutTime = DecodeDateTime(CheckOutTime);
    checkOut.Hour = checkOutTime.Hour;
    checkOut.Minute = checkOutTime.Minute;
    if (!CardHoldsCheckOut(checkOut)) {
        const std::string typed =
            FormatDateTime("yyyy-mm-dd ", CheckOutDate) + FormatDateTime("hh:nn", CheckOutTime);
        if (checkOut.Year < EarliestCheckOut.Year) {
            log_.WriteLog("退房时间早于2000-01-01，卡片不能保存，不能发卡: " + typed);
            log_.WriteLog("发卡失败");
            return false;
        }
        log_.WriteLog("退房时间晚于卡片能保存的最晚时间2099-12-31 23:59，不能发卡: " + typed);
        log_.WriteLog("发卡失败");
        return false;
    }

    // One reading of the settings for the whole operation: a save in the
    // options dialog meanwhile must not give the write and its read-back
    // different numbers.
    const int hotelId = option_.HotelID.load();
    const int customerNo = option_.Bianhao.load();
    const unsigned char deadbolt = option_.LLock.load() ? 1 : 0;

    const WrittenCard card = WriteAndReadBack(encoder_, hotelId, customerNo, clock_.Now(), deadbolt,
                                              CheckOutText(checkOut), RoomNo);
    const CardText readBack(BufferText(card.Result.data(), card.Result.size()));
    if (NothingCameBack(card.Result))
        Status().NotAnswered("发卡");
    else
        Status().Answered("发卡");

    if (!readBack.IsGuestCard()) {
        log_.WriteLog("此卡不是有效卡！");
        log_.WriteLog("发卡失败");
        return false;
    }
    if (card.Written != readBack.WrittenData()) {
        log_.WriteLog("发卡失败！");
        log_.WriteLog("发卡失败");
        return false;
    }

    const std::string full = FullText(card.Result, ResultSize);
    log_.WriteLog("写卡：s=" + full);
    log_.WriteLog("写卡，卡片流水号=卡片流水号：" + std::string(readBack.Serial()));
    log_.WriteLog("cardHexStr=" + std::string(readBack.Data()));
    Beep();
    log_.WriteLog("发卡 cardHexStr=" + readBack.Text());
    const std::int64_t cardNo = HexFieldToInt(Copy(full, 4, 4));
    CardNo = cardNo;
    log_.WriteLog("发卡成功,卡号为:" + std::to_string(cardNo));
    return true;
}

bool TKeyvane::ReadCard(std::int64_t& CardNo) {
    return ReadCardOnEncoder(CardNo, nullptr);
}

bool TKeyvane::ReadGuestCard(std::int64_t& CardNo, GuestCard& Card) {
    return ReadCardOnEncoder(CardNo, &Card);
}

CardText TKeyvane::ReadCardText(int hotelId, int customerNo) {
    encoder_.IniUsb();
    ResultBuffer result;
    result.fill('\0');
    encoder_.GetCardInfo(result.data(), hotelId, customerNo);
    return CardText(FullText(result, ReadSize));
}

bool TKeyvane::ReadCardOnEncoder(std::int64_t& CardNo, GuestCard* guest) {
    const CardText card = ReadCardText(option_.HotelID.load(), option_.Bianhao.load());
    const std::string& full = card.Text();
    if (card.Empty())
        Status().NotAnswered("读卡");
    else
        Status().Answered("读卡");

    if (card.NoCard()) {
        log_.WriteLog("发卡器读卡失败！");
        log_.WriteLog("读卡失败");
        return false;
    }
    // Not a card's text: nothing to convert, and no success to claim.
    if (card.Empty()) {
        log_.WriteLog("发卡器没有返回卡片数据，请检查发卡器是否连接！");
        log_.WriteLog("读卡失败");
        return false;
    }
    if (!card.Readable()) {
        log_.WriteLog("卡片数据无法识别（卡片流水号、数据头或客人编号不是十六进制数）：s=" +
                      Shown(full));
        log_.WriteLog("读卡失败");
        return false;
    }
    log_.WriteLog("发卡器读卡成功！");
    log_.WriteLog("读卡：s=" + full);

    std::string info = "卡片流水号：" + std::string(card.Serial());
    info += "\r数据头: " + std::string(card.Header());
    info += "\r客人编号：" + std::to_string(*card.CustomerNo());

    if (card.CustomerField() == "FFFF") {
        log_.WriteLog("读卡失败！");
        log_.WriteLog("读卡失败");
        return false;
    }
    info += "\r卡片数据：" + std::string(Copy(full, 19, 36));
    log_.WriteLog("卡片信息:" + info);
    log_.WriteLog("cardHexStr=" + std::string(card.Data()));
    std::optional<GuestCard> held;
    if (guest) {
        held = card.Guest();
        if (!held) {
            log_.WriteLog("此卡不是客人卡，读不出房间号、退房时间和反锁标志！");
            log_.WriteLog("读卡失败");
            return false;
        }
    }
    Beep();
    const std::int64_t cardNo = *card.CardNo();
    CardNo = cardNo;
    if (guest)
        *guest = *held;
    log_.WriteLog("读卡成功,卡号为:" + std::to_string(cardNo));
    return true;
}

bool TKeyvane::EraseCard() {
    // The settings that WriteCard writes with, read once, as there.
    const int hotelId = option_.HotelID.load();
    const int customerNo = option_.Bianhao.load();
    const CardText card = ReadCardText(hotelId, customerNo);
    if (card.Empty())
        Status().NotAnswered("销卡");
    else
        Status().Answered("销卡");

    if (card.NoCard()) {
        log_.WriteLog("注销卡：发卡器上没有卡！");
        return false;
    }
    if (card.Empty()) {
        log_.WriteLog("注销卡：发卡器没有返回卡片数据，请检查发卡器是否连接！");
        return false;
    }
    if (card.Blank()) {
        log_.WriteLog("注销卡：卡片为空，无需注销");
        return true;
    }
    if (!card.IsGuestCard()) {
        log_.WriteLog("注销卡：此卡不是客人卡，不能注销：s=" + Shown(card.Text()));
        return false;
    }
    const std::optional<std::string> room = card.Room();
    if (!room) {
        log_.WriteLog("注销卡：读不出卡上的房间号，不能注销：cardHexStr=" + Shown(card.Data()));
        return false;
    }
    const auto oldCheckOut = card.CheckOut();
    const std::string pastCheckOut = CheckOutText(EarliestCheckOut);
    if (card.CheckOutField() == pastCheckOut) {
        log_.WriteLog("注销卡：房间号=" + *room +
                      "的卡已经注销过（退房时间2000-01-01 00:00），无需再写");
        return true;
    }
    log_.WriteLog("注销卡：卡片流水号=" + std::string(card.Serial()) + "，房间号=" + *room +
                  "，原退房时间=" +
                  (oldCheckOut ? FormatDateTime("yyyy-mm-dd hh:nn", *oldCheckOut)
                               : std::string(card.CheckOutField())) +
                  "，改写退房时间为2000-01-01 00:00");

    // The same card again, for the same room, expired: the lock refuses it
    // however its clock stands. No deadbolt either.
    const WrittenCard rewritten =
        WriteAndReadBack(encoder_, hotelId, customerNo, clock_.Now(), 0, pastCheckOut, *room);
    const CardText readBack(BufferText(rewritten.Result.data(), rewritten.Result.size()));
    if (!readBack.IsGuestCard()) {
        log_.WriteLog("注销卡：写卡后读回的不是有效卡，注销失败！");
        return false;
    }
    if (rewritten.Written != readBack.WrittenData() || readBack.CheckOutField() != pastCheckOut ||
        readBack.Room() != room) {
        log_.WriteLog("注销卡：写卡后读回的数据与写入的不一致，注销失败！cardHexStr=" +
                      Shown(readBack.Data()));
        return false;
    }
    Beep();
    log_.WriteLog("注销卡：房间号=" + *room +
                  "的卡已改写为已过期，新卡片流水号=" + std::string(readBack.Serial()));
    return true;
}

} // namespace keyvane
