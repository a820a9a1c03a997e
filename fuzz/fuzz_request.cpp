// The request path as a connection runs it: framing in pieces, strict UTF-8,
// the XML reading and the dispatch to a device double. Whatever the bytes,
// there is at most one reply and it has the reply's exact shape.
#include "common/Clock.h"
#include "common/Utf8.h"
#include "desk/CardService.h"
#include "desk/DeskLink.h"
#include "desk/EncoderDirectory.h"
#include "device/BaseDoorlock.h"
#include "device/CardOperations.h"
#include "log/LogFile.h"
#include "records/DoorlockRecordManager.h"
#include "settings/SysOption.h"
#include "xml/DoorRequest.h"
#include "xml/DoorlockMessageHandler.h"
#include "xml/RequestFramer.h"

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

using namespace keyvane;

namespace {

// Now() always returns the same time, so every input sees the same clock.
class FixedClock final : public Clock {
  public:
    TDateTime Now() const override { return 45413.5; }
    SteadyTime Steady() const override { return {}; }
};

// Writes a card for rooms of even length, reads card 4660 when asked.
class Device final : public TBaseDoorlock {
  public:
    // Odd-length room numbers fail; any other room writes card 0x1234, which is 4660, the same
    // number ReadCard gives back.
    bool WriteCard(const std::string&, const std::string&, const std::string&,
                   const std::string& RoomNo, const std::string&, TDateTime, TDateTime, TDateTime,
                   TDateTime, bool, std::int64_t& CardNo) override {
        if (RoomNo.size() % 2)
            return false;
        CardNo = 0x1234;
        return true;
    }
    bool ReadCard(std::int64_t& CardNo) override {
        CardNo = 4660;
        return true;
    }
    bool EraseCard() override { return true; }
};

// Each Send is kept as its own reply, so the test can count how many were sent.
class Capture final : public ReplyConnection {
  public:
    void Send(std::string_view bytes) override { replies.emplace_back(bytes); }
    std::vector<std::string> replies;
};

struct World {
    FixedClock clock;
    TLogFile log{"/dev/null", clock};
    TSysOption sys{"/nonexistent/Option.ini"};
    // A database that cannot open: every store call logs and returns.
    TDoorlockRecordManager records{log, "/dev/null/Client.db"};
    OperationGate gate;
    Device device;
    // Members are built in declaration order, so everything the context and card service refer to
    // exists before them.
    HandlerContext context{sys, &device, records, log, clock, gate};
    EncoderDirectory encoders;
    XmlDeskLink link;
    CardService cards{context, encoders, link};
    World() {
        sys.Load();
        sys.UseNativeDoorlockDb = true;
        sys.SaveDoorlockRecord = true;
    }
};

// An empty RequestID, code 200 or 500, a message with no '<', a card number without leading zeros,
// and a closing NUL byte.
const std::regex
    ReplyShape("<DoorResponse><RequestID></RequestID><ResultCode>(200|500)</ResultCode>"
               "<ResultMessage>[^<]*</ResultMessage><CardNo>(0|[1-9][0-9]*)</CardNo>"
               "</DoorResponse>\\x00");

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built once per process, so the records, gate and options carry over from one input to the
    // next.
    static World world;
    const std::string_view wire(reinterpret_cast<const char*>(data), size);

    RequestFramer framer;
    // The first byte sets the chunk size and is also fed as data: 70 gives 70 % 64 + 1 = 7 bytes
    // per Feed.
    const std::size_t chunk = size ? 1 + data[0] % 64 : 1;
    // Feeding stops once the framer leaves NeedMore, so bytes after a finished or failed frame are
    // never fed.
    for (std::size_t at = 0;
         at < wire.size() && framer.GetState() == RequestFramer::State::NeedMore; at += chunk)
        framer.Feed(wire.substr(at, chunk));
    if (framer.GetState() != RequestFramer::State::Complete)
        return 0;
    // The framer must never complete a message longer than its own limit.
    if (framer.Message().size() > RequestFramer::MaxRequestBytes)
        std::abort();

    const std::string text = DecodeUtf8(framer.Message());
    Capture connection;
    try {
        // Only these two exceptions are allowed out of the handler; any other one escapes and the
        // fuzzer reports it.
        TDoorlockMessageHandler(world.context, world.cards).HandleRequest(connection, text);
    } catch (const RequestError&) {
    } catch (const std::invalid_argument&) {
    }
    if (connection.replies.size() > 1)
        std::abort();
    if (connection.replies.size() == 1 && !std::regex_match(connection.replies[0], ReplyShape))
        std::abort();
    return 0;
}
