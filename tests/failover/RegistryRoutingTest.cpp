// The desk's encoders routed through the desks' registry, as the link's key
// records find them, in this process: RemoteEncoders first, a registered
// desk next, one not seen lately refused at once by name, an encoder nobody
// registered yet a desk that has not started (RY: it may come), a KC that is
// no number still unknown. The desks' ports are closed, so each answer names
// the address that was tried.

#include "desk/CardService.h"
#include "desk/DeskLink.h"
#include "fias/FiasCodePage.h"
#include "fias/FiasKeyService.h"
#include "server/ServerTestEnv.h"
#include "support/FreePort.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace keyvane::test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

TEST(RegistryRoutingTest, RemoteEncodersFirstThenTheRegistryAndAnUnseenDeskIsNotTried) {
    ServerTestEnv env;
    CardContext cards{env.SysOption, &env.Device, env.RecordManager,
                      env.LogFile,   env.Clock,   env.Gate};
    const std::string a = "127.0.0.1:" + std::to_string(FreePort());
    const std::string b = "127.0.0.1:" + std::to_string(FreePort());
    const std::string c = "127.0.0.1:" + std::to_string(FreePort());
    FiasOptions options;
    options.FiasLanguage = FiasTextLanguage::English;

    RoomMap rooms;
    FiasCodePage utf8{"UTF-8"};
    EncoderDirectory encoders(1, {{2, *ReadHostPort(a)}});
    XmlDeskLink link;
    CardService desk(cards, encoders, link);
    FiasKeyService service(desk, cards, options, rooms, utf8, [] {});
    const std::map<std::int32_t, EncoderDirectory::RegisteredDesk> registry{
        {1, {"self", *ReadFiasAddress(b), true}}, // never asked: EncoderId comes first
        {2, {"deskB", *ReadFiasAddress(b), true}},
        {3, {"deskC", *ReadFiasAddress(c), true}},
        {4, {"deskD", *ReadFiasAddress(c), false}},
    };
    std::vector<std::int32_t> asked;
    encoders.RouteByRegistry(
        [&](std::int32_t id) -> std::optional<EncoderDirectory::RegisteredDesk> {
            asked.push_back(id);
            const auto it = registry.find(id);
            return it == registry.end() ? std::nullopt : std::optional(it->second);
        });

    struct Case {
        std::string Kc;
        bool AtOnce; // answered by Serve itself, nothing tried
        std::string Answer;
    };
    const Case cases[] = {
        {"2", false, "KZ|ASRY|CTNo answer from desk " + a + "|KC2|WS7|"},
        {"3", false, "KZ|ASRY|CTNo answer from desk " + c + "|KC3|WS7|"},
        {"4", true, "KZ|ASRY|CTNo answer from desk deskD|KC4|WS7|"},
        {"5", true, "KZ|ASRY|CTDesk of encoder 5 not started yet|KC5|WS7|"},
        {"x5", true, "KZ|ASNG|CTUnknown encoder x5, choose another|KCx5|WS7|"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("KC" + k.Kc);
        const std::string record = "KZ|KC" + k.Kc + "|WS7|";
        const auto now = service.Serve(ParseFiasRecord(record).Record, FiasRecordFault::None,
                                       SteadyClock::now());
        std::string answer;
        if (!now.empty()) {
            answer = now[0].Record.Text();
        } else {
            const auto deadline = SteadyClock::now() + 30s;
            while (answer.empty() && SteadyClock::now() < deadline) {
                std::this_thread::sleep_for(5ms);
                for (const FiasAnswerOut& r : service.Collect(SteadyClock::now()))
                    answer = r.Record.Text();
            }
        }
        EXPECT_EQ(!now.empty(), k.AtOnce);
        EXPECT_EQ(answer, k.Answer);
    }
    // The registry is asked only for encoders that the settings do not name.
    EXPECT_EQ(asked, (std::vector<std::int32_t>{3, 4, 5}));
    EXPECT_TRUE(service.Stop(5s));
}

} // namespace
} // namespace keyvane::test
