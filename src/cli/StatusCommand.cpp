/*
 * Prints who holds the FIAS link among the desks sharing a record store, and each desk's encoder,
 * address and last sighting. Run finds the store through the RecordStore setting of the home's
 * Option.ini. It reads the lease from that store within a bounded wait, then prints one holder
 * line followed by one line per desk. A missing --home is thrown as UsageError. A store that is
 * not named and a store that does not answer each return their own exit code.
 */
#include "cli/StatusCommand.h"

#include "cli/ExitStatus.h"
#include "fias/LinkLease.h"
#include "records/RecordBackend.h"
#include "settings/DoorlockSection.h"

#include <algorithm>
#include <iomanip>
#include <ostream>
#include <sstream>

namespace keyvane {
namespace {

const OptionGroup& Options() {
    static const OptionGroup group{
        "Options of status",
        {{"--home", "DIR", "keyvaned's home, the directory of its Option.ini (required)"}}};
    return group;
}

// Milliseconds as seconds with one decimal, rounded by the stream: 1234 ms gives "1.2" and 49 ms
// gives "0.0".
std::string Seconds(std::chrono::milliseconds span) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << static_cast<double>(span.count()) / 1000.0;
    return text.str();
}

int Run(const Invocation& call) {
    const auto home = call.Value("--home");
    if (!home)
        throw UsageError("status needs --home DIR");
    const std::string iniPath = *home + "/Option.ini";
    const std::string store = DoorlockSection::Read(iniPath).RecordStore;
    if (store.empty()) {
        call.Err() << "keyvane-client: " << iniPath
                   << " names no RecordStore: the desk holds its link alone\n";
        return ExitFailed;
    }
    // A timeout of zero waits at most a day, and longer ones are capped at a day: 90 gives 90 s,
    // while 0 and 100000 both give 86400 s.
    const int seconds = call.TimeoutSeconds();
    const std::chrono::milliseconds limit =
        std::chrono::seconds(seconds == 0 ? 86400 : std::min(seconds, 86400));
    LinkLeaseView view;
    try {
        view = LinkLease::Read(store, {limit, limit});
    } catch (const RecordStoreError& e) {
        call.Err() << "keyvane-client: the shared store does not answer: " << e.what() << '\n';
        return ExitNoReply;
    }
    std::ostream& out = call.Out();
    // An empty Holder means no desk holds the link. A negative ExpiresIn is the time since the
    // lease ran out and is negated for printing: -2500 ms prints "expired 2.5 s ago".
    if (view.Holder.empty())
        out << "holder: none\n";
    else if (view.ExpiresIn.count() >= 0)
        out << "holder: " << view.Holder << " (take-over " << view.Fence << ", renewed within "
            << Seconds(view.ExpiresIn) << " s)\n";
    else
        out << "holder: " << view.Holder << " (take-over " << view.Fence << ", expired "
            << Seconds(-view.ExpiresIn) << " s ago)\n";
    for (const LinkDesk& desk : view.Desks)
        out << "desk " << desk.Name << ": encoder " << desk.EncoderId << ", " << desk.Address
            << ", last seen " << Seconds(desk.Unseen) << " s ago\n";
    return ExitOk;
}

} // namespace

const Command& StatusCommand() {
    static const Command command{
        .Words = {"status"},
        .Synopsis = "--home DIR",
        .Summary = "the FIAS link's desks sharing the record store that RecordStore in "
                   "DIR/Option.ini names: which desk holds the link, and each desk, its encoder "
                   "(KC), its address and when it was last seen",
        .Options = {&Options()},
        .ExitStatus = "0, 1 when Option.ini names no RecordStore, 2 when the shared store does "
                      "not answer",
        .Run = Run,
    };
    return command;
}

} // namespace keyvane
