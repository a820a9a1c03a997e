#include "device/Keyvane.h"

#include "common/TextConvert.h"
#include "encoder/EncoderLibrary.h"
#include "store/LogFile.h"
#include "store/Option.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

namespace keyvane {
namespace {

constexpr std::size_t ResultSize = 81;
constexpr std::size_t RoomTextMax = 8;
constexpr int RoomCardConstant = 2;
constexpr auto ReadBackWait = std::chrono::milliseconds(500);

using ResultBuffer = std::array<char, ResultSize>;

constexpr DateTimeParts EarliestCheckOut{2000, 1, 1, 0, 0, 0, 0};
constexpr DateTimeParts LatestCheckOut{2099, 12, 31, 23, 59, 0, 0};

std::string TwoDigits(int value) {
    return {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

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

template <std::size_t N> void CopyText(std::array<char, N>& buffer, std::string_view text) {
    const std::size_t n = std::min(text.size(), N - 1);
    std::memcpy(buffer.data(), text.data(), n);
    buffer[n] = '\0';
}

} // namespace

TKeyvane::TKeyvane(EncoderLibrary& encoder, TOption& option, TLogFile& log, const Clock& clock)
    : encoder_(encoder), option_(option), log_(log), clock_(clock) {}

void TKeyvane::ShowOptionDialog() {
    if (showOptionDialog_)
        showOptionDialog_();
}

bool TKeyvane::Open() {
    if (encoder_.IniUsbDevice() != 0) {
        log_.WriteLog("连接发卡器失败");
        log_.WriteLog("发卡器打开失败");
        return false;
    }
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
    if (RoomNo.size() > RoomTextMax) {
        log_.WriteLog("房间号超过8个字符，不能发卡: " + RoomNo);
        log_.WriteLog("发卡失败");
        return false;
    }
    // The card holds a two-digit year: a check-out outside 2000 to 2099 would
    // wrap into another century, a card that never expires or one already
    // expired. The latest a card holds serves a stay without an end.
    DateTimeParts checkOut = DecodeDateTime(CheckOutDate);
    const DateTimeParts checkOutTime = DecodeDateTime(CheckOutTime);
    checkOut.Hour = checkOutTime.Hour;
    checkOut.Minute = checkOutTime.Minute;
    const auto stamp = [](const DateTimeParts& p) {
        return ((((std::int64_t{p.Year} * 100 + p.Month) * 100 + p.Day) * 100 + p.Hour) * 100) +
               p.Minute;
    };
    const auto checkOutText = [&] {
        return FormatDateTime("yyyy-mm-dd ", CheckOutDate) + FormatDateTime("hh:nn", CheckOutTime);
    };
    if (stamp(checkOut) < stamp(EarliestCheckOut)) {
        log_.WriteLog("退房时间早于2000-01-01，卡片不能保存，不能发卡: " + checkOutText());
        log_.WriteLog("发卡失败");
        return false;
    }
    if (stamp(checkOut) > stamp(LatestCheckOut)) {
        log_.WriteLog("退房时间晚于卡片能保存的最晚时间，按2099-12-31 23:59写卡: " +
                      checkOutText());
        checkOut = LatestCheckOut;
    }

    // One reading of the settings for the whole operation: a save in the
    // options dialog meanwhile must not give the write and its read-back
    // different numbers.
    const int hotelId = option_.HotelID.load();
    const int customerNo = option_.Bianhao.load();
    const unsigned char deadbolt = option_.LLock.load() ? 1 : 0;

    encoder_.IniUsb();
    std::array<char, 13> issueTime;
    CopyText(issueTime, FormatDateTime("yymmddhhnnss", clock_.Now()));
    std::array<char, 11> checkOutBuffer;
    CopyText(checkOutBuffer, TwoDigits(checkOut.Year % 100) + TwoDigits(checkOut.Month) +
                                 TwoDigits(checkOut.Day) + TwoDigits(checkOut.Hour) +
                                 TwoDigits(checkOut.Minute));
    std::array<char, 9> room;
    CopyText(room, RoomNo);
    ResultBuffer result;
    result.fill(' ');

    encoder_.RoomCard(hotelId, customerNo, issueTime.data(), deadbolt, checkOutBuffer.data(),
                      room.data(), RoomCardConstant, result.data());
    const std::string written = BufferText(result.data(), result.size()).substr(0, 16);

    std::this_thread::sleep_for(ReadBackWait);

    encoder_.GetCardInfo(result.data(), hotelId, customerNo);
    const std::string text = BufferText(result.data(), result.size());
    const std::string_view readBack = Copy(text, 19, 16);
    const std::string_view header = Copy(text, 9, 6);

    if (header != "552101") {
        log_.WriteLog("此卡不是有效卡！");
        log_.WriteLog("发卡失败");
        return false;
    }
    if (written != readBack) {
        log_.WriteLog("发卡失败！");
        log_.WriteLog("发卡失败");
        return false;
    }

    const std::string full = FullText(result, ResultSize);
    log_.WriteLog("写卡：s=" + full);
    log_.WriteLog("写卡，卡片流水号=卡片流水号：" + std::string(Copy(full, 1, 8)));
    log_.WriteLog("cardHexStr=" + std::string(Copy(full, 19, 38)));
    Beep();
    log_.WriteLog("发卡 cardHexStr=" + text);
    const std::int64_t cardNo = HexFieldToInt(Copy(full, 4, 4));
    CardNo = cardNo;
    log_.WriteLog("发卡成功,卡号为:" + std::to_string(cardNo));
    return true;
}

bool TKeyvane::ReadCard(std::int64_t& CardNo) {
    const int hotelId = option_.HotelID.load();
    const int customerNo = option_.Bianhao.load();
    encoder_.IniUsb();
    ResultBuffer result;
    result.fill('\0');
    encoder_.GetCardInfo(result.data(), hotelId, customerNo);
    const std::string full = FullText(result, 61);

    if (Copy(full, 9, 6) == "552100") {
        log_.WriteLog("发卡器读卡失败！");
        log_.WriteLog("读卡失败");
        return false;
    }
    log_.WriteLog("发卡器读卡成功！");
    log_.WriteLog("读卡：s=" + full);

    std::string info = "卡片流水号：" + std::string(Copy(full, 1, 8));
    info += "\r数据头: " + std::string(Copy(full, 9, 6));
    info += "\r客人编号：" + std::to_string(HexFieldToInt(Copy(full, 15, 4)));

    if (Copy(full, 15, 4) == "FFFF") {
        log_.WriteLog("读卡失败！");
        log_.WriteLog("读卡失败");
        return false;
    }
    info += "\r卡片数据：" + std::string(Copy(full, 19, 36));
    log_.WriteLog("卡片信息:" + info);
    log_.WriteLog("cardHexStr=" + std::string(Copy(full, 19, 38)));
    Beep();
    const std::int64_t cardNo = HexFieldToInt(Copy(full, 4, 4));
    CardNo = cardNo;
    log_.WriteLog("读卡成功,卡号为:" + std::to_string(cardNo));
    return true;
}

bool TKeyvane::EraseCard() {
    return true;
}

} // namespace keyvane
