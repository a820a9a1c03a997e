// Any bytes from a PMS, through the framer, the code page, the record reader,
// the link and the key records: nothing crashes, and everything the link
// asks to send, answers included, goes out as one well-framed record.
//
// The first byte chooses: bits 0-1 the code page (UTF-8, GBK, CP1252),
// bit 2 whether the handshake is done first, bits 4-7 the chunk size - 1.
#include "common/Clock.h"
#include "fias/FiasCodePage.h"
#include "fias/FiasFramer.h"
#include "fias/FiasKeyRequest.h"
#include "fias/FiasLink.h"

#include <cstdlib>
#include <string>
#include <variant>

using namespace keyvane;

namespace {

class StillClock final : public Clock {
  public:
    TDateTime Now() const override { return 46371.4; }
    SteadyTime Steady() const override { return {}; }
};

const FiasCodePage& CodePage(unsigned choice) {
    static const FiasCodePage utf8("UTF-8"), gbk("GBK"), cp1252("CP1252");
    return choice == 1 ? gbk : choice == 2 ? cp1252 : utf8;
}

// What goes out must convert, frame, and read back as the same record.
void CheckSent(const std::string& text, const FiasCodePage& codePage) {
    const auto bytes = codePage.FromUtf8(text);
    if (!bytes)
        std::abort();
    if (!IsWellFramed(FiasFramed(*bytes)))
        std::abort();
    const FiasParse parse = ParseFiasRecord(text);
    if (!parse.Ok() || parse.Record.Text() != text)
        std::abort();
}

struct Run {
    explicit Run(const FiasCodePage& page) : Page(page) {}

    const FiasCodePage& Page;
    FiasOptions Options;
    EncoderDirectory Encoders;
    RoomMap Rooms;
    StillClock Wall;
    FiasLink Link{Wall, "1.0.0", FiasRecordsUsed()};
    FiasLink::Time Now{};

    void Serve(const FiasLinkEvent& event) {
        if (event.EventKind == FiasLinkEvent::Kind::Send) {
            CheckSent(event.Text, Page);
            return;
        }
        if (event.EventKind != FiasLinkEvent::Kind::KeyRecord)
            return;
        const FiasAnswerStyle style{FiasTextLanguage::Chinese, Page, Rooms};
        const FiasKeyRequest request =
            event.Fault != FiasRecordFault::None
                ? FiasKeyRequest(RefuseUnreadableKeyRecord(event.Record, event.Fault))
                : ReadFiasKeyRecord(event.Record, {Options, Encoders, Rooms, Wall.Now()});
        std::visit(
            [&](const auto& r) {
                FiasOutcome outcome{FiasSituation::KeyWritten, "208", 0xB2C3, {}};
                if constexpr (std::is_same_v<std::decay_t<decltype(r)>, FiasRefusal>)
                    outcome = r.Outcome;
                // A read that found everything, with the PMS's own values in it.
                outcome.Card = {event.Record.Get("RN"), Wall.Now(), event.Record.Get("G#"),
                                event.Record.Get("GN")};
                CheckSent(BuildFiasAnswer(r.To, outcome, style).Text(), Page);
                outcome.Situation = FiasSituation::CardRead;
                CheckSent(BuildFiasAnswer(r.To, outcome, style).Text(), Page);
            },
            request);
    }

    void Take(const std::vector<FiasLinkEvent>& events) {
        for (const auto& event : events)
            Serve(event);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const unsigned mode = data[0];
    Run run(CodePage(mode & 3));
    run.Take(run.Link.Connected(run.Now));
    if (mode & 4) {
        run.Take(run.Link.Received("LS|", run.Now));
        run.Take(run.Link.Received("LA|", run.Now));
    }
    FiasFramer framer;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t chunk = (mode >> 4) + 1;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        for (const auto& frame : framer.Feed(stream.substr(at, chunk))) {
            run.Now += std::chrono::seconds(1);
            if (frame.FrameKind != FiasFrame::Kind::Record)
                continue;
            if (auto text = run.Page.ToUtf8(frame.Bytes))
                run.Take(run.Link.Received(*text, run.Now));
            else
                run.Take(run.Link.ReceivedUnconvertible(frame.Bytes, run.Now));
        }
        run.Take(run.Link.Tick(run.Now));
    }
    run.Take(run.Link.Tick(run.Now + std::chrono::minutes(6)));
    run.Take(run.Link.Stop(run.Now + std::chrono::minutes(7)));
    run.Take(run.Link.Tick(run.Now + std::chrono::minutes(8)));
    return 0;
}
