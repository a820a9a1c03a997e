#include "device/CardOperations.h"

#include "common/Clock.h"
#include "common/TextConvert.h"
#include "device/CardText.h"
#include "log/LogFile.h"
#include "records/DoorlockRecordManager.h"
#include "settings/SysOption.h"

#include <chrono>
#include <exception>
#include <stdexcept>

namespace keyvane {
namespace {

std::string Shown(TDateTime t) {
    return FormatDateTime("yyyy-mm-dd hh:nn:ss", t);
}

// Why a card with these times, as the encoder would get them, must not be
// written; empty when it may. The card holds its check-out to the minute
// with a two-digit year, so a later one would be cut to the last minute of
// 2099: a key that outlives its stay by decades.
struct Refusal {
    IssueRefusal Why = IssueRefusal::None;
    std::string Line;
};

Refusal DeadCardReason(TDateTime checkIn, TDateTime checkOut, TDateTime now) {
    static const TDateTime earliest = EncodeDateTime(EarliestCheckOut);
    static const TDateTime beyondLatest = IncMinutes(EncodeDateTime(LatestCheckOut), 1);
    if (!(checkOut < beyondLatest))
        return {IssueRefusal::BeyondCard,
                "退房时间晚于卡片能保存的最晚时间2099-12-31 23:59，不能发卡: 退房" +
                    Shown(checkOut)};
    if (checkOut < earliest)
        return {IssueRefusal::BeyondCard,
                "退房时间早于2000-01-01，卡片不能保存，不能发卡: 退房" + Shown(checkOut)};
    if (checkOut < checkIn)
        return {IssueRefusal::BeforeCheckIn, "退房时间早于入住时间，不能发卡: 入住" +
                                                 Shown(checkIn) + " 退房" + Shown(checkOut)};
    if (!(checkOut > now))
        return {IssueRefusal::CheckOutPast, "退房时间已过，卡片开不了门，不能发卡: 退房" +
                                                Shown(checkOut) + " 现在" + Shown(now)};
    return {};
}

} // namespace

void CardOperations::CheckHeld(const Held& held) const {
    // Without the turn only once a stopping server has closed the gate:
    // then nothing reaches the encoder.
    if (held.mutex() != &context_.Gate || (!held.owns_lock() && !context_.Gate.IsClosed()))
        throw std::logic_error("a card operation without the gate");
}

TDateTime CardOperations::StartFromNow() const {
    // Negated in 64 bits: the setting may be the least 32-bit integer.
    const std::int64_t delay = context_.SysOption.DelayMinutes;
    return IncMinutes(context_.Clock.Now(), -delay);
}

bool CardOperations::IsCardRoomCode(std::string_view roomNo) {
    if (roomNo.empty() || roomNo.size() > 8)
        return false;
    for (const char c : roomNo)
        if (c < '0' || c > '9')
            return false;
    return true;
}

CardResult CardOperations::IssueCard(const Held& held, const CardIssue& issue, std::int64_t& CardNo,
                                     IssueRules rules, IssueRefusal* refusal) {
    CheckHeld(held);
    const auto refuse = [&](IssueRefusal why, const std::string& line) {
        context_.LogFile.WriteLog(line);
        CardNo = 0;
        if (refusal)
            *refusal = why;
        return CardResult::Refused;
    };
    if (refusal)
        *refusal = IssueRefusal::None;
    // The card holds the lock's room code as digits; anything else would
    // be a card for no room, or a record for a room that is not there.
    if (!IsCardRoomCode(issue.RoomNo))
        return refuse(IssueRefusal::RoomCode, "房间号不是卡片能保存的1到8位数字，不能发卡: 房间" +
                                                  ShowControlBytes(issue.RoomNo));
    const TSysOption& option = context_.SysOption;
    TDoorlockRecordManager& records = context_.RecordManager;

    const std::int64_t delay = option.DelayMinutes;
    const TDateTime CheckInTime =
        rules.ShiftTimes ? IncMinutes(issue.CheckInTime, -delay) : issue.CheckInTime;
    const TDateTime CheckOutTime = rules.ShiftTimes
                                       ? IncMinutes(issue.CheckOutTime, option.DelayMinutes2.load())
                                       : issue.CheckOutTime;
    const std::string roomKey = issue.RoomKey();

    // Refused before anything is stored or written: such a card would open
    // nothing, or open the room for good.
    if (const Refusal dead = DeadCardReason(CheckInTime, CheckOutTime, context_.Clock.Now());
        dead.Why != IssueRefusal::None)
        return refuse(dead.Why, dead.Line);

    const bool useNativeDb = option.UseNativeDoorlockDb;
    TDateTime cardStart = CheckInTime;
    if (useNativeDb) {
        if (issue.IsCopy) {
            // One step, so that two desks copying for a new room agree.
            cardStart = records.GetOrAddLastCheckInTime(roomKey, StartFromNow());
        } else {
            cardStart = StartFromNow();
        }
    }

    // No card without its record: the intent is stored first, and a card
    // whose intent cannot be stored is not written.
    const bool keepIntent = option.SaveDoorlockRecord || !issue.IntentToken.empty();
    std::string intent;
    if (keepIntent) {
        intent = issue.IntentToken.empty() ? TDoorlockRecordManager::NewIntentToken()
                                           : issue.IntentToken;
        IssueIntent open;
        open.Token = intent;
        open.RegisterId = issue.RegisterId;
        open.RoomNo = roomKey;
        open.CheckInTime = CheckInTime;
        open.CheckOutTime = CheckOutTime;
        open.Request = issue.Request;
        open.OpenedAt = context_.Clock.Now();
        if (!records.OpenIntent(open))
            return refuse(IssueRefusal::IntentNotStored,
                          "发卡意图无法保存，不能发卡: 房间" + ShowControlBytes(roomKey));
    }

    // The last word before the encoder writes: a desk that lost the link
    // meanwhile (frozen, cut off) must not cut the card it was asked for.
    if (issue.MayWrite && !issue.MayWrite()) {
        context_.LogFile.WriteLog("本台已不再持有FIAS链路，不写卡: 房间" + ShowControlBytes(roomKey));
        if (option.SaveDoorlockRecord)
            records.AddIssueCardRecord(issue.RegisterId, "0", roomKey, 1, cardStart, CheckInTime,
                                       CheckOutTime, issue.IsCopy, issue.GuestName,
                                       context_.Clock.Now());
        if (keepIntent)
            records.CloseIntent(intent, roomKey, std::string(),
                                TDoorlockRecordManager::IntentNotWritten, context_.Clock.Now());
        CardNo = 0;
        if (refusal)
            *refusal = IssueRefusal::LinkLost;
        return CardResult::Refused;
    }

    const CardResult result = UseDevice(
        held, EncoderCallKind::Issue, rules.CatchDeviceErrors, [&](TBaseDoorlock& device) {
            return device.WriteCard(issue.RegisterId, issue.RoomBuildingCode, issue.RoomFloorCode,
                                    issue.RoomNo, issue.GuestName, cardStart, cardStart,
                                    CheckOutTime, CheckOutTime, issue.IsCopy, CardNo);
        });
    const bool ok = result == CardResult::Done;
    // A card that was not written has no number, whatever the device left.
    if (!ok)
        CardNo = 0;

    if (ok && useNativeDb && !issue.IsCopy)
        records.SetLastCheckInTime(roomKey, cardStart);

    if (option.SaveDoorlockRecord)
        records.AddIssueCardRecord(issue.RegisterId, std::to_string(CardNo), roomKey, 1, cardStart,
                                   CheckInTime, CheckOutTime, issue.IsCopy, issue.GuestName,
                                   context_.Clock.Now());
    if (keepIntent) {
        records.CloseIntent(intent, roomKey, ok ? std::to_string(CardNo) : std::string(),
                            ok ? TDoorlockRecordManager::IntentWritten
                            : result == CardResult::DeviceFault
                                ? TDoorlockRecordManager::IntentUnknown
                                : TDoorlockRecordManager::IntentNotWritten,
                            context_.Clock.Now());
    }
    return result;
}

CardResult CardOperations::ReadCard(const Held& held, std::int64_t& CardNo) {
    CheckHeld(held);
    return UseDevice(held, EncoderCallKind::Read, true,
                     [&](TBaseDoorlock& device) { return device.ReadCard(CardNo); });
}

CardResult CardOperations::ReadGuestCard(const Held& held, std::int64_t& CardNo, GuestCard& card) {
    CheckHeld(held);
    return UseDevice(held, EncoderCallKind::Read, true,
                     [&](TBaseDoorlock& device) { return device.ReadGuestCard(CardNo, card); });
}

CardResult CardOperations::EraseCard(const Held& held) {
    CheckHeld(held);
    return UseDevice(held, EncoderCallKind::Erase, true,
                     [](TBaseDoorlock& device) { return device.EraseCard(); });
}

void CardOperations::EndStay(const Held& held, const std::string& roomKey) {
    CheckHeld(held);
    // On the card starts' own scale, so that a start taken before the end,
    // and only such a start, counts as the ended stay's.
    context_.RecordManager.EndStay(roomKey, StartFromNow());
}

CardResult CardOperations::UseDevice(const Held& held, EncoderCallKind kind, bool catchErrors,
                                     const std::function<bool(TBaseDoorlock&)>& call) {
    TBaseDoorlock* device = context_.Doorlock;
    if (!device)
        return CardResult::DeviceFault;
    if (!held.owns_lock()) {
        context_.LogFile.WriteLog("服务器正在停止，请求未交给发卡器");
        return CardResult::DeviceFault;
    }
    // Timed however it ends, an error inside the device included.
    struct Timed {
        DeskMetrics* Metrics;
        EncoderCallKind Kind;
        std::chrono::steady_clock::time_point Began = std::chrono::steady_clock::now();
        ~Timed() {
            if (Metrics)
                Metrics->EncoderCall(Kind, std::chrono::steady_clock::now() - Began);
        }
    } timed{context_.Metrics, kind};
    // A call that failed because the encoder did not answer (unplugged, its
    // library silent) is the encoder's fault, not the card's: the device
    // says so in its status, and under the gate nothing else spoke since.
    const auto answered = [device](bool ok) {
        if (ok)
            return CardResult::Done;
        return device->Status().State() == EncoderState::NotConnected ? CardResult::NotAnswered
                                                                      : CardResult::Failed;
    };
    if (!catchErrors)
        return answered(call(*device));
    // An error inside the device (a card field that does not convert, an
    // encoder that went away) fails the operation: the caller still gets
    // its answer instead of an error.
    try {
        return answered(call(*device));
    } catch (const std::exception& e) {
        context_.LogFile.WriteLog(ShowControlBytes(e.what()));
    } catch (...) {
        context_.LogFile.WriteLog("发卡器操作出错");
    }
    // The binding's errors are an encoder that did not answer (a Wine host
    // that died or hung): the window says so.
    device->Status().NotAnswered("发卡器调用");
    return CardResult::DeviceFault;
}

} // namespace keyvane
