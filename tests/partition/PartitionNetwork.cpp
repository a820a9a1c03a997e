/*
 * Builds and tears down an isolated test network out of Linux network namespaces by running the ip
 * and nft command-line tools through RunCommand. The constructor first clears namespaces left by
 * dead earlier runs. It then makes a router namespace and one namespace per host, joined by veth
 * pairs on 10.99.<n>.0/24, and loads an nftables table holding a set of address pairs that the
 * router drops when forwarding. Cut and Heal add and remove pairs in that set, with cuts_
 * mirroring it, and the destructor deletes every namespace in made_ in reverse order.
 */
#include "PartitionNetwork.h"

#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace keyvane::test {
namespace {

namespace fs = std::filesystem;

const std::string IpTool = "/usr/sbin/ip";
const std::string NftTool = "/usr/sbin/nft";
const std::string NsenterTool = "/usr/bin/nsenter";
const std::string Router = "router";
const std::string NetnsDir = "/run/netns/";

// Namespaces of an earlier run of this test whose process is gone.
void RemoveLeftovers() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(NetnsDir, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("kvpart-"))
            continue;
        // The pid sits between the 7-character prefix and the next dash: for "kvpart-1234-router"
        // the dash is at 11 and substr(7, 4) gives "1234"; a name with no later dash passes the
        // whole rest to atol.
        const std::size_t dash = name.find('-', 7);
        const pid_t pid = static_cast<pid_t>(std::atol(name.substr(7, dash - 7).c_str()));
        // kill with signal 0 only checks that the process exists; EPERM still means it exists,
        // under another user.
        if (pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM))
            continue; // its run goes on
        try {
            // The desks of a killed run go on inside it otherwise.
            std::istringstream pids(RunCommand({IpTool, "netns", "pids", name}));
            // ip netns pids prints the ids of the processes in the namespace, read here one number
            // at a time.
            for (pid_t inside = 0; pids >> inside;)
                ::kill(inside, SIGKILL);
            RunCommand({IpTool, "netns", "delete", name});
        } catch (const std::exception&) {
            // Another run's clean-up took it first.
        }
    }
}

} // namespace

std::string RunCommand(const std::vector<std::string>& command, const std::string& input) {
    TempDir scratch;
    // command[0] is the program and the rest its arguments, so a command must hold at least one
    // element.
    std::vector<std::string> args(command.begin() + 1, command.end());
    std::string path = command[0];
    if (!input.empty()) {
        // The input from a file: the spawner gives children /dev/null.
        WriteFile(scratch.File("input"), input);
        // sh runs with $0 set to the program, so exec replaces the shell with it and keeps every
        // argument as given: {nft, -f, -} with input becomes /bin/sh -c 'exec "$0" "$@" <
        // <dir>/input' nft -f -.
        args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" < " + scratch.File("input"), path});
        path = "/bin/sh";
    }
    Child child(path, args, {}, scratch.Path());
    const RunResult r = child.Finish(std::chrono::seconds(60));
    // Any non-zero status throws, carrying the command's words, the status and both output
    // streams; on success only stdout is returned.
    if (r.Status != 0) {
        std::string text;
        for (const auto& part : command)
            text += part + " ";
        throw std::runtime_error(text + "failed (" + std::to_string(r.Status) + "): " + r.Out +
                                 r.Err);
    }
    return r.Out;
}

std::optional<std::string> PartitionNetwork::Unavailable() {
    if (::geteuid() != 0)
        return "network namespaces need root (ip netns, veth, nftables)";
    // Each tool must be executable at its fixed path; the first one that is not becomes the
    // reason.
    for (const std::string& tool : {IpTool, NftTool, NsenterTool})
        if (::access(tool.c_str(), X_OK) != 0)
            return tool + " is missing (Debian packages iproute2, nftables, util-linux)";
    // The probe carries this process's pid, so parallel runs do not collide and a later run's
    // RemoveLeftovers recognises it.
    const std::string probe = "kvpart-" + std::to_string(::getpid()) + "-probe";
    try {
        RunCommand({IpTool, "netns", "add", probe});
        // Listing the ruleset inside the fresh namespace shows that nftables works there, not only
        // that the namespace can be made.
        RunCommand({IpTool, "netns", "exec", probe, NftTool, "list", "ruleset"});
    } catch (const std::exception& e) {
        // The probe is deleted on failure too; a failed delete is ignored so that the first error
        // is the one reported.
        try {
            RunCommand({IpTool, "netns", "delete", probe});
        } catch (const std::exception&) {
        }
        return std::string("no network namespace with nftables can be made here: ") + e.what();
    }
    RunCommand({IpTool, "netns", "delete", probe});
    return std::nullopt;
}

PartitionNetwork::PartitionNetwork(const std::vector<std::string>& hosts)
    : prefix_("kvpart-" + std::to_string(::getpid()) + "-") {
    // Runs before anything is made, so namespaces of runs that were killed do not pile up.
    RemoveLeftovers();
    try {
        RunCommand({IpTool, "netns", "add", Name(Router)});
        // Each name enters made_ right after its add succeeds, so the catch below deletes exactly
        // what exists.
        made_.push_back(Name(Router));
        RunCommand({IpTool, "-n", Name(Router), "link", "set", "lo", "up"});
        // The router forwards between its veth ends; without this no host reaches another.
        RunCommand(
            {IpTool, "netns", "exec", Name(Router), "sysctl", "-qw", "net.ipv4.ip_forward=1"});
        int n = 0;
        for (const std::string& host : hosts) {
            index_[host] = ++n;
            const std::string ns = Name(host), net = "10.99." + std::to_string(n) + ".";
            RunCommand({IpTool, "netns", "add", ns});
            made_.push_back(ns);
            // Both ends made where they belong: no name is ever taken
            // outside the test's own namespaces.
            RunCommand({IpTool, "link", "add", "eth0", "netns", ns, "type", "veth", "peer", "name",
                        "to-" + host, "netns", Name(Router)});
            RunCommand({IpTool, "-n", ns, "link", "set", "lo", "up"});
            RunCommand({IpTool, "-n", ns, "addr", "add", net + "2/24", "dev", "eth0"});
            RunCommand({IpTool, "-n", ns, "link", "set", "eth0", "up"});
            // The default route through the router's end sends all cross-host traffic through the
            // router's forward chain, where the cuts apply.
            RunCommand({IpTool, "-n", ns, "route", "add", "default", "via", net + "1"});
            RunCommand(
                {IpTool, "-n", Name(Router), "addr", "add", net + "1/24", "dev", "to-" + host});
            RunCommand({IpTool, "-n", Name(Router), "link", "set", "to-" + host, "up"});
        }
        // The set holds concatenated source.destination pairs; a forwarded packet whose pair is in
        // it is dropped, and all other traffic is accepted.
        Nft("table inet kvpart {\n"
            "  set cuts { type ipv4_addr . ipv4_addr; }\n"
            "  chain forward { type filter hook forward priority 0; policy accept;\n"
            "    ip saddr . ip daddr @cuts drop; }\n"
            "}\n");
    } catch (...) {
        // Deleting in reverse order removes the host namespaces before the router; the exception
        // is then rethrown unchanged.
        for (auto it = made_.rbegin(); it != made_.rend(); ++it)
            try {
                RunCommand({IpTool, "netns", "delete", *it});
            } catch (const std::exception&) {
            }
        throw;
    }
}

PartitionNetwork::~PartitionNetwork() {
    // The veth pairs go with their namespaces, the rules with the router's.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
        try {
            RunCommand({IpTool, "netns", "delete", *it});
        } catch (const std::exception&) {
            // A run to come removes it as a leftover.
        }
}

std::string PartitionNetwork::Name(const std::string& host) const {
    return prefix_ + host;
}

std::string PartitionNetwork::NamespacePath(const std::string& host) const {
    return NetnsDir + Name(host);
}

std::string PartitionNetwork::Address(const std::string& host) const {
    // index_.at throws std::out_of_range for a host not given to the constructor.
    return "10.99." + std::to_string(index_.at(host)) + ".2";
}

std::vector<std::string> PartitionNetwork::RunIn(const std::string& host) const {
    return {NsenterTool, "--net=" + NamespacePath(host), "--"};
}

void PartitionNetwork::Nft(const std::string& script) const {
    RunCommand({IpTool, "netns", "exec", Name(Router), NftTool, "-f", "-"}, script);
}

void PartitionNetwork::Cut(const std::string& a, const std::string& b) {
    const std::string x = Address(a), y = Address(b);
    // Both directions go in, so neither side's packets cross the router.
    Nft("add element inet kvpart cuts { " + x + " . " + y + ", " + y + " . " + x + " }\n");
    // The pair is kept in the order given, and Heal looks it up only in that order, so Heal(b, a)
    // after Cut(a, b) does nothing.
    cuts_.insert({a, b});
}

void PartitionNetwork::Heal(const std::string& a, const std::string& b) {
    // A pair not recorded returns without running nft, so a second Heal of the same pair changes
    // nothing.
    if (!cuts_.erase({a, b}))
        return;
    const std::string x = Address(a), y = Address(b);
    Nft("delete element inet kvpart cuts { " + x + " . " + y + ", " + y + " . " + x + " }\n");
}

void PartitionNetwork::HealAll() {
    // Each Heal erases the first pair, so the loop ends once every recorded cut is gone; a
    // throwing Heal stops it with that pair already erased.
    while (!cuts_.empty()) {
        const auto [a, b] = *cuts_.begin();
        Heal(a, b);
    }
}

} // namespace keyvane::test
