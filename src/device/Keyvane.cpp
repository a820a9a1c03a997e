#include "device/Keyvane.h"

#include "common/TextConvert.h"
#include "device/CardText.h"
#include "device/GuestCardWrite.h"
#include "encoder/EncoderLibrary.h"
#include "log/LogFile.h"
#include "settings/Option.h"

#include <array>
#include <cstring>
#include <string_view>

namespace keyvane {
namespace {

// The bytes up to the first NUL, at most the whole buffer.
std::string BufferText(const char* buffer, std::size_t size) {
    const void* nul = std::memchr(buffer, '\0', size);
    return std::string(
        buffer, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer) : size);
}

// What an auditor reads of a card written or read: its room and check-out.
std::string StayText(const std::string& room, TDateTime checkOut) {
    return "房间号=" + room + "，退房时间=" + FormatDateTime("yyyy-mm-dd hh:nn", checkOut);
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

    std::array<char, KV_IDENTITY_SIZE> identity;
    identity.fill(' ');
    identity[KV_IDENTITY_SIZE - 1] = '\0';
    const int result = encoder_.ReadBianHaoID(identity.data());
    const std::string text = BufferText(identity.data(), identity.size());

    const auto hotelId = TryStrToInt("$" + std::string(Copy(text, 7, 4)));
    const auto customerNo = TryStrToInt("$" + std::string(Copy(text, 11, 4)));
    if (!hotelId || !customerNo) {
        // Without a readable identity the encoder is no use; say so rather
        // than raise, and not with the numbers that it holds.
        log_.WriteLog("发卡器标识无效: " + ShowControlBytes(Copy(text, 1, 6)) +
                      std::string(text.size() > 6 ? text.size() - 6 : 0, '*'));
        return false;
    }

    encoder_.Buzzer(*hotelId, *customerNo);
    log_.WriteLog("CardNo=" + std::to_string(result));
    // With both numbers any encoder of the maker writes cards for this
    // hotel's locks: the log gets a trace of them, not them.
    log_.WriteLog("HotelID=" + MaskedNumber(*hotelId));
    log_.WriteLog("Bianhao=" + MaskedNumber(*customerNo));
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
    const bool deadbolt = option_.LLock.load();

    encoder_.IniUsb();
    const WrittenCard card = WriteGuestCard(encoder_, {.HotelId = hotelId,
                                                       .CustomerNo = customerNo,
                                                       .IssuedAt = clock_.Now(),
                                                       .Deadbolt = deadbolt,
                                                       .CheckOut = checkOut,
                                                       .Room = RoomNo,
                                                       .ReadHotelId = hotelId,
                                                       .ReadCustomerNo = customerNo});
    if (card.Outcome == WriteOutcome::NoAnswer)
        Status().NotAnswered("发卡");
    else
        Status().Answered("发卡");

    if (card.Outcome == WriteOutcome::NotTaken) {
        log_.WriteLog("发卡失败！");
        log_.WriteLog("发卡失败");
        return false;
    }
    if (card.Outcome != WriteOutcome::Verified) {
        log_.WriteLog("此卡不是有效卡！");
        log_.WriteLog("发卡失败");
        return false;
    }

    // The card's data and customer number make cards that open this hotel's
    // doors: the lines keep their places but not those.
    const CardText full = card.Full();
    log_.WriteLog("写卡：s=" + full.Masked());
    log_.WriteLog("写卡，卡片流水号=卡片流水号：" + std::string(full.Serial()));
    log_.WriteLog("cardHexStr=" + full.MaskedData());
    Beep();
    log_.WriteLog("发卡 cardHexStr=" + card.ReadBack().Masked());
    const std::int64_t cardNo = HexFieldToInt(Copy(full.Text(), 4, 4));
    CardNo = cardNo;
    log_.WriteLog("发卡：" + StayText(RoomNo, EncodeDateTime(checkOut)));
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
    std::array<char, KV_RESULT_SIZE> result{};
    encoder_.GetCardInfo(result.data(), hotelId, customerNo);
    return CardText(std::string(result.data(), CardText::ReadLength));
}

bool TKeyvane::ReadCardOnEncoder(std::int64_t& CardNo, GuestCard* guest) {
    const CardText card = ReadCardText(option_.HotelID.load(), option_.Bianhao.load());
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
                      card.Masked());
        log_.WriteLog("读卡失败");
        return false;
    }
    log_.WriteLog("发卡器读卡成功！");
    log_.WriteLog("读卡：s=" + card.Masked());

    std::string info = "卡片流水号：" + std::string(card.Serial());
    info += "\r数据头: " + std::string(card.Header());
    info += "\r客人编号：" + MaskedNumber(*card.CustomerNo());

    if (card.CustomerField() == "FFFF") {
        log_.WriteLog("读卡失败！");
        log_.WriteLog("读卡失败");
        return false;
    }
    info += "\r卡片数据：" + std::string(Copy(card.Text(), 19, 36).size(), '*');
    log_.WriteLog("卡片信息:" + info);
    log_.WriteLog("cardHexStr=" + card.MaskedData());
    const std::optional<GuestCard> held = card.Guest();
    if (held)
        log_.WriteLog("读卡：" + StayText(held->RoomNo, held->CheckOut));
    if (guest) {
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
        log_.WriteLog("注销卡：此卡不是客人卡，不能注销：s=" + card.Masked());
        return false;
    }
    const std::optional<std::string> room = card.Room();
    if (!room) {
        log_.WriteLog("注销卡：读不出卡上的房间号，不能注销：cardHexStr=" + card.MaskedData());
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
    encoder_.IniUsb();
    const WrittenCard rewritten = WriteGuestCard(encoder_, {.HotelId = hotelId,
                                                            .CustomerNo = customerNo,
                                                            .IssuedAt = clock_.Now(),
                                                            .Deadbolt = false,
                                                            .CheckOut = EarliestCheckOut,
                                                            .Room = *room,
                                                            .ReadHotelId = hotelId,
                                                            .ReadCustomerNo = customerNo});
    const CardText readBack = rewritten.ReadBack();
    if (rewritten.Outcome != WriteOutcome::Verified &&
        rewritten.Outcome != WriteOutcome::NotTaken) {
        log_.WriteLog("注销卡：写卡后读回的不是有效卡，注销失败！");
        return false;
    }
    if (rewritten.Outcome == WriteOutcome::NotTaken || readBack.CheckOutField() != pastCheckOut ||
        readBack.Room() != room) {
        log_.WriteLog("注销卡：写卡后读回的数据与写入的不一致，注销失败！cardHexStr=" +
                      readBack.MaskedData());
        return false;
    }
    Beep();
    log_.WriteLog("注销卡：房间号=" + *room +
                  "的卡已改写为已过期，新卡片流水号=" + std::string(readBack.Serial()));
    return true;
}

} // namespace keyvane
