/*
 * Serves one XML request from the desk. It logs the request, parses it, and chooses issue, read or
 * erase by the request's type. It then answers with a result code of 200 or 500, a message and a
 * card number. Each device call runs while holding the operation gate, unless the gate is closed
 * for a stop. Any exception from the device turns into a failed result, so the client still gets
 * an answer. Issuing a card can also use the record store for the room's last check-in time, and
 * can save an issue record.
 */
#include "server/DoorlockMessageHandler.h"

#include "common/Clock.h"
#include "common/DateTime.h"
#include "common/TextConvert.h"
#include "device/BaseDoorlock.h"
#include "server/DoorRequest.h"
#include "server/OperationGate.h"
#include "store/DoorlockRecordManager.h"
#include "store/LogFile.h"
#include "store/SysOption.h"

namespace keyvane {

void TDoorlockMessageHandler::HandleRequest(ReplyConnection& connection, const std::string& text) {
    TLogFile& log = context_.LogFile;
    log.WriteLog("收到消息: \r\n" + text);

    // A request that does not parse throws here, out of this method, before any device work and
    // with no response sent.
    const DoorRequest request(text);
    TResponse response;
    const std::string kind = request.Kind();
    log.WriteLog("执行操作->");

    // A type that matches none of the three gets no response at all; only the start and end lines
    // are logged.
    if (kind == "IssueCard") {
        std::int64_t cardNo = 0;
        const bool ok = DoIssueCard(request, cardNo);
        response.ResultCode = ok ? "200" : "500";
        response.ResultMessage = ok ? "发卡成功" : "发卡失败";
        response.CardNo = cardNo;
        // ChildText(4) is read after the card was issued. It cannot throw here, because
        // DoIssueCard has already read position 4.
        log.WriteLog("房间(" + ShowControlBytes(request.ChildText(4)) +
                     (ok ? ")发卡成功" : ")发卡失败"));
        SendResponse(connection, response);
    } else if (kind == "ReadCard") {
        std::int64_t cardNo = 0;
        if (DoReadCard(cardNo)) {
            response.ResultCode = "200";
            response.ResultMessage = "读卡成功";
            response.CardNo = cardNo;
            log.WriteLog("读卡成功，卡号为：" + std::to_string(cardNo));
        } else {
            response.ResultCode = "500";
            response.ResultMessage = "读卡失败";
            log.WriteLog("读卡失败");
        }
        SendResponse(connection, response);
    } else if (kind == "EraseCard") {
        if (DoEraseCard()) {
            response.ResultCode = "200";
            response.ResultMessage = "注销卡成功 ";
            log.WriteLog("注销卡成功");
        } else {
            response.ResultCode = "500";
            response.ResultMessage = "注销卡失败 ";
            log.WriteLog("注销卡失败");
        }
        SendResponse(connection, response);
    }

    log.WriteLog("完成一次操作");
}

bool TDoorlockMessageHandler::DoIssueCard(const DoorRequest& root, std::int64_t& CardNo) {
    const TSysOption& option = context_.SysOption;
    TDoorlockRecordManager& records = context_.RecordManager;

    // Everything is read before the device or the store is touched, so a
    // request that does not read leaves no trace.
    const std::string RegisterId = root.ChildText(1);
    // The children are read by position: 1 is the register id, 2 to 4 the building, floor and
    // room, and 5 the guest. Then 6 and 7 are the in date and time, 8 and 9 the out date and time,
    // and 10 the copy flag.
    const std::string RoomBuildingCode = root.ChildText(2);
    const std::string RoomFloorCode = root.ChildText(3);
    const std::string RoomNo = root.ChildText(4);
    const std::string GuestName = root.ChildText(5);
    // Negated in 64 bits: the setting may be the least 32-bit integer.
    const std::int64_t delay = option.DelayMinutes;
    // Check-in is moved back by DelayMinutes: an in time of 14:00 with a delay of 10 becomes
    // 13:50.
    const TDateTime CheckInTime =
        IncMinutes(StrToDateTime(root.ChildText(6) + " " + root.ChildText(7)), -delay);
    // Check-out is moved forward by DelayMinutes2: an out time of 12:00 with a value of 30 becomes
    // 12:30.
    const TDateTime CheckOutTime = IncMinutes(
        StrToDateTime(root.ChildText(8) + " " + root.ChildText(9)), option.DelayMinutes2.load());
    const bool IsCopy = ReadCopyFlag(root.ChildText(10));
    const std::string roomKey = RoomBuildingCode + RoomFloorCode + RoomNo;

    // The gate stays held until this method returns, which covers the device write and the store
    // updates. A stop that closes the gate waits for them.
    const auto turn = context_.Gate.HoldUnlessClosed();
    const bool useNativeDb = option.UseNativeDoorlockDb;
    TDateTime cardStart = CheckInTime;
    // With the native door-lock store, the card's start is not the request's check-in but the
    // present time less the delay. A copy instead takes the room's recorded last check-in, and
    // records that start when the room has none yet.
    if (useNativeDb) {
        if (IsCopy) {
            // One step, so that two desks copying for a new room agree.
            cardStart =
                records.GetOrAddLastCheckInTime(roomKey, IncMinutes(context_.Clock.Now(), -delay));
        } else {
            cardStart = IncMinutes(context_.Clock.Now(), -delay);
        }
    }

    bool ok = false;
    if (TBaseDoorlock* device = context_.Doorlock; device && MayUseDevice(turn))
        ok = DeviceCall([&] {
            return device->WriteCard(RegisterId, RoomBuildingCode, RoomFloorCode, RoomNo, GuestName,
                                     cardStart, cardStart, CheckOutTime, CheckOutTime, IsCopy,
                                     CardNo);
        });
    // A card that was not written has no number, whatever the device left.
    if (!ok)
        CardNo = 0;

    // Only a successful original card moves the room's last check-in, which later copies then
    // share. A failed issue or a copy leaves it unchanged.
    if (ok && useNativeDb && !IsCopy)
        records.SetLastCheckInTime(roomKey, cardStart);

    // The record is saved even when the write failed, then with card number 0. It stores the
    // computed card start beside the request's adjusted check-in and check-out.
    if (option.SaveDoorlockRecord)
        records.AddIssueCardRecord(RegisterId, std::to_string(CardNo), roomKey, 1, cardStart,
                                   CheckInTime, CheckOutTime, IsCopy, GuestName,
                                   context_.Clock.Now());
    return ok;
}

bool TDoorlockMessageHandler::DoReadCard(std::int64_t& CardNo) {
    TBaseDoorlock* device = context_.Doorlock;
    if (!device)
        return false;
    const auto turn = context_.Gate.HoldUnlessClosed();
    return MayUseDevice(turn) && DeviceCall([&] { return device->ReadCard(CardNo); });
}

bool TDoorlockMessageHandler::DoEraseCard() {
    TBaseDoorlock* device = context_.Doorlock;
    if (!device)
        return false;
    const auto turn = context_.Gate.HoldUnlessClosed();
    return MayUseDevice(turn) && DeviceCall([&] { return device->EraseCard(); });
}

// A lock not owned means the gate was closed for a stop. The request is then refused before
// reaching the encoder, and the refusal is logged.
bool TDoorlockMessageHandler::MayUseDevice(const std::unique_lock<OperationGate>& turn) {
    if (turn.owns_lock())
        return true;
    context_.LogFile.WriteLog("服务器正在停止，请求未交给发卡器");
    return false;
}

bool TDoorlockMessageHandler::DeviceCall(const std::function<bool()>& call) {
    // An error inside the device (a card field that does not convert, an
    // encoder that went away) fails the operation: the PMS still gets its
    // answer instead of waiting for its time-out.
    try {
        return call();
    } catch (const std::exception& e) {
        context_.LogFile.WriteLog(ShowControlBytes(e.what()));
    } catch (...) {
        context_.LogFile.WriteLog("发卡器操作出错");
    }
    return false;
}

// A send failure is swallowed, because the device work and the records are already done and cannot
// be undone.
void TDoorlockMessageHandler::SendResponse(ReplyConnection& connection, const TResponse& response) {
    try {
        connection.Send(BuildResponseBytes(response));
    } catch (...) {
        // The client has gone; the request was served all the same.
    }
}

} // namespace keyvane
