// keyvane-bench [SECONDS]: measures keyvaned against a floor, a minimal
// server driven by the same client in the same run, and prints tables of
// medians, p99s and ratios; the machine is shared, so only the ratios mean
// much. Each scenario is a unit of its own; the processes are the tests'
// (tests/support), the FIAS link's PMS is keyvane-client's.

#include "ApiScenario.h"
#include "BenchTable.h"
#include "BridgeScenario.h"
#include "FiasScenario.h"
#include "FloorServer.h"
#include "IdleScenario.h"
#include "IssueScenario.h"
#include "ReadScenario.h"
#include "SharedStoreScenario.h"
#include "StartupScenario.h"

#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    using namespace keyvane::bench;
    if (argc == 3 && std::string(argv[1]) == "--floor-server")
        RunFloorServer(static_cast<std::uint16_t>(std::atoi(argv[2])));

    ::signal(SIGPIPE, SIG_IGN);
    // 2000 idle connections and 16 clients beside them.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    BenchRun run;
    run.Seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    run.Duration = std::chrono::milliseconds(static_cast<long>(run.Seconds * 1000));
    try {
        const ReadRows reads = MeasureReads(run);
        const IdleRows idle = MeasureIdle(run);
        const IssueRows issues = MeasureIssues(run);
        const SharedStoreRows shared = MeasureSharedStore(run);
        const FiasRows linked = MeasureFias(run);
        const StartupRows startup = MeasureStartup();

        TableHead("measure", "floor", "keyvaned");
        PrintReads(reads);
        PrintIssues(issues);
        PrintSharedStore(shared);
        PrintFias(linked);
        PrintIdle(idle);
        PrintStartup(startup);
        std::printf("\nfailures: floor %d/%d, keyvaned %d/%d/%d/%d, issue %d; idle connections "
                    "held: %zu\n",
                    reads.Floor1.Failures, reads.Floor16.Failures, reads.Ours1.Failures,
                    reads.Ours16.Failures, idle.Quiet.Failures, idle.Held.Failures,
                    issues.Issue.Failures, idle.Connections);
        std::printf("issues in turn: failures Client.db %d, shared store %d\n",
                    shared.Local.Failures, shared.Shared.Failures);
        std::printf("XML and FIAS in turn: failures IssueCard %d, KR %d\n", linked.Xml.Failures,
                    linked.Fias.Failures);
        ApiRows(run);
        BridgeRows(run);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "keyvane-bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
