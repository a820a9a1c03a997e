#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace keyvane::test {

// Hosts, each in a network namespace of this test's own, each joined by a
// veth pair to one router namespace whose nftables drop what goes between
// any pair that is cut. Nothing leaves the namespaces; they are named
// "kvpart-<pid>-<host>" and removed when the object goes, and those of an
// earlier run whose process is gone (killed) are removed when one is made,
// with every process still running in them.
class PartitionNetwork {
  public:
    // Why namespaces cannot be made here; nullopt when they can.
    static std::optional<std::string> Unavailable();

    // Host n of `hosts` gets 10.99.<n+1>.2. Throws when a step fails.
    explicit PartitionNetwork(const std::vector<std::string>& hosts);
    ~PartitionNetwork();
    PartitionNetwork(const PartitionNetwork&) = delete;
    PartitionNetwork& operator=(const PartitionNetwork&) = delete;

    std::string Address(const std::string& host) const;
    // "nsenter --net=… --": a program run after it runs inside `host`.
    std::vector<std::string> RunIn(const std::string& host) const;
    // The namespace's file, for setns.
    std::string NamespacePath(const std::string& host) const;

    // Nothing passes between the two, either way, until Heal.
    void Cut(const std::string& a, const std::string& b);
    void Heal(const std::string& a, const std::string& b);
    void HealAll();

  private:
    std::string Name(const std::string& host) const;
    void Nft(const std::string& script) const;

    std::string prefix_;
    std::map<std::string, int> index_; // host: its number from 1
    std::vector<std::string> made_;    // namespace names
    std::set<std::pair<std::string, std::string>> cuts_;
};

// A command run to its end; its output. Throws with it when it fails.
std::string RunCommand(const std::vector<std::string>& command, const std::string& input = {});

} // namespace keyvane::test
