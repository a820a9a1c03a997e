/*
 * Implements fias, which plays the PMS on one FIAS link. Run checks the options and the key
 * record, builds a PmsEnd with the code page and the system clock, then connects or listens and
 * accepts. It then does the handshake, asks, and ends the link. Every step after the options are
 * read shares one deadline set by --timeout. The answer's AS field decides the exit code, and a
 * PmsEndError before the answer means no reply.
 */
#include "cli/FiasCommand.h"

#include "cli/ExitStatus.h"
#include "cli/PmsEnd.h"
#include "common/Clock.h"
#include "fias/FiasKeyRequest.h"
#include "fias/FiasOptions.h"
#include "fias/FiasRecord.h"

#include <algorithm>
#include <ostream>

namespace keyvane {
namespace {

// The rule that exactly one of --listen and --connect is given is kept by Run, not by the parser.
const OptionGroup& Options() {
    static const OptionGroup group{
        "Options of fias (one of --listen and --connect)",
        {
            {"--listen", "PORT",
             "wait on PORT for the lock side, whose PmsAddress names this machine and PORT",
             NumberRange{1, 65535}},
            {"--connect", "HOST:PORT", "connect to the lock side's ListenPort"},
            {"--code-page", "NAME",
             "the link's code page, as CodePage in [FiasOption] (default UTF-8)"},
        }};
    return group;
}

int Run(const Invocation& call) {
    const auto connect = call.Value("--connect");
    // Given(--listen) equals connect.has_value() exactly when both are given or neither is.
    if (call.Given("--listen") == connect.has_value())
        throw UsageError("fias needs one of --listen and --connect");
    std::optional<FiasAddress> lockSide;
    // lockSide is set only when --connect is given; an address that does not read is a usage
    // error.
    if (connect && !(lockSide = ReadFiasAddress(*connect)))
        throw UsageError("--connect wants HOST:PORT, not '" + *connect + "'");
    // The parser has already required exactly one RECORD, so index 0 exists.
    const std::string& record = call.Arguments()[0];
    const FiasParse parsed = ParseFiasRecord(record);
    // The record must parse and its type must be one of the key records.
    if (!parsed.Ok() || !IsFiasKeyRecordType(parsed.Record.Type()))
        throw UsageError("fias needs a key record (KR, KD, KZ or KM), such as "
                         "\"KR|KC1|WS7|RN208|KTN|GD261218|\"");
    std::optional<PmsEnd> pms;
    try {
        // Building inside the optional lets a FiasCodePageError from the constructor become a
        // usage error. Without --code-page the name is "UTF-8".
        pms.emplace(call.Value("--code-page").value_or("UTF-8"), SystemClock::Instance());
    } catch (const FiasCodePageError& e) {
        throw UsageError(std::string("--code-page: ") + e.what());
    }
    // The records exchanged go to standard error, leaving standard output for the answer.
    pms->EchoTo(call.Err());

    // One limit for the whole exchange, from waiting for the lock side on.
    const int seconds = call.TimeoutSeconds();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Computed again before each step, so each step gets only what is left. It is clamped at 0
    // once the deadline has passed. For example, with --timeout 30 and an Accept that took 20
    // seconds, the handshake gets about 10 seconds. A value of 0 means Forever.
    const auto left = [&] {
        if (seconds == 0)
            return PmsEnd::Forever;
        return std::max(PmsEnd::Ms(0), std::chrono::duration_cast<PmsEnd::Ms>(
                                           end - std::chrono::steady_clock::now()));
    };
    try {
        if (lockSide) {
            pms->ConnectTo(lockSide->Host, lockSide->Port, left());
        } else {
            // The fallback 0 is never used here, since --listen was given, and its range was
            // checked as it was read.
            const auto port = static_cast<std::uint16_t>(call.Number("--listen", 0));
            // Listens on all IPv4 addresses of this machine.
            pms->Listen(port, "0.0.0.0");
            // std::endl flushes, so the message shows before Accept blocks.
            call.Err() << "waiting for the lock side on port " << port << std::endl;
            if (!pms->Accept(left()))
                throw PmsEndError("the lock side did not connect in time");
        }
        pms->Handshake(left());
        const std::string answer = pms->Ask(record, left());
        call.Out() << answer << '\n';
        // The answer decides: a card issued is not "no answer" because the
        // lock side went before our LE.
        try {
            pms->End();
        } catch (const PmsEndError& e) {
            call.Err() << "keyvane-client: no LE: " << e.what() << '\n';
        }
        // An AS field of "OK" gives ExitOk; any other value, or no AS field, gives ExitFailed.
        return RecordField(answer, "AS") == "OK" ? ExitOk : ExitFailed;
    } catch (const PmsEndError& e) {
        call.Err() << "keyvane-client: " << e.what() << '\n';
        return ExitNoReply;
    }
}

} // namespace

const Command& FiasCommand() {
    static const Command command{
        .Words = {"fias"},
        .Arguments = {"RECORD"},
        .Synopsis = "OPTIONS RECORD",
        .Summary = "play the PMS: wait for the lock side's link (or connect to it), do the "
                   "handshake, send the key record RECORD (such as "
                   "\"KR|KC1|WS7|RN208|KTN|GD261218|G#4711|\") and print the answer record; the "
                   "records exchanged go to standard error",
        .Options = {&Options()},
        .ExitStatus = "0 for an answer with AS OK, 1 for any other answer status, 2 when no "
                      "answer came (no link, no handshake, or no answer in time)",
        .Run = Run,
    };
    return command;
}

} // namespace keyvane
