#include "common/ClientFilter.h"
#include "common/PeerAddress.h"

#include <gtest/gtest.h>

namespace keyvane {
namespace {

TEST(ClientFilterTest, ListsAgainstAddresses) {
    struct Case {
        const char* List;
        const char* Address;
        bool Allowed;
    };
    const Case cases[] = {
        {"", "127.0.0.1", true},
        {" , ,", "203.0.113.9", true},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"10.0.0.0/8", "127.0.0.1", false},
        {"10.0.0.0/8", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.0", false},
        {"192.168.1.0/24, 127.0.0.1", "127.0.0.1", true},
        {"192.168.1.0/24,127.0.0.1", "192.168.1.77", true},
        {"192.168.1.0/24,127.0.0.1", "192.168.2.77", false},
        {"192.168.1.77/24", "192.168.1.3", true}, // host bits of a range are ignored
        {"172.16.0.0/12", "172.31.255.255", true},
        {"172.16.0.0/12", "172.32.0.0", false},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"127.0.0.1/32", "127.0.0.1", true},
        {"127.0.0.1/32", "127.0.0.0", false},
        // Entries that do not read allow nobody; they never open the list up.
        {"localhost", "127.0.0.1", false},
        {"127.0.0.1/33", "127.0.0.1", false},
        {"127.0.0.1/", "127.0.0.1", false},
        {"127.0.0.01", "127.0.0.1", false},
        {"127.0.0", "127.0.0.1", false},
        {"127.0.0.1.1", "127.0.0.1", false},
        {"256.0.0.1", "0.0.0.1", false},
        {"::1", "127.0.0.1", false},
        {"junk, 127.0.0.1", "127.0.0.1", true},
        // "*" is every address, on purpose; only alone.
        {"*", "203.0.113.9", true},
        {" * ", "203.0.113.9", true},
        {"*, 10.0.0.1", "203.0.113.9", false},
        // Addresses that are not dotted IPv4 are refused by a list.
        {"127.0.0.1", "::ffff:127.0.0.1", false},
        {"127.0.0.1", "", false},
        {"", "::1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.List + "' / '" + c.Address + "'");
        EXPECT_EQ(ClientFilter::Parse(c.List).Allows(std::string_view(c.Address)), c.Allowed);
    }
}

TEST(ClientFilterTest, ReportsEntriesThatDoNotRead) {
    std::vector<std::string> invalid;
    const ClientFilter filter =
        ClientFilter::Parse(" 10.0.0.1 , host.example, 10.1.0.0/16,10.2.0.0/x ,", &invalid);
    EXPECT_FALSE(filter.AllowsEveryone());
    EXPECT_EQ(invalid, (std::vector<std::string>{"host.example", "10.2.0.0/x"}));
    EXPECT_TRUE(filter.Allows(std::string_view("10.1.200.3")));

    invalid.clear();
    EXPECT_TRUE(ClientFilter::Parse("  ", &invalid).AllowsEveryone());
    EXPECT_TRUE(invalid.empty());
}

// The filter in force, as start-up logs it: ranges as they are applied
// (the host bits of a range dropped), entries that did not read left out.
TEST(ClientFilterTest, DescribesTheFilterInForce) {
    const struct {
        const char *List, *Shown;
    } cases[] = {
        {"", "any address"},           {" , ", "any address"},
        {"127.0.0.2", "127.0.0.2/32"}, {"192.168.1.77/24, 10.0.0.1", "192.168.1.0/24, 10.0.0.1/32"},
        {"0.0.0.0/0", "0.0.0.0/0"},    {"127.0.0.2/32, bogus", "127.0.0.2/32"},
        {"bogus", "no address"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClientFilter::Parse(c.List).Describe(), c.Shown) << c.List;
}

// An empty list and "*" both serve everyone where that is the rule; only
// the empty one may be read as "this computer alone" (the XML port).
TEST(ClientFilterTest, AnEmptyListIsNotAStar) {
    const ClientFilter empty = ClientFilter::Parse(" ");
    const ClientFilter star = ClientFilter::Parse("*");
    const ClientFilter listed = ClientFilter::Parse("10.0.0.1");
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_FALSE(empty.NamesEveryone());
    EXPECT_TRUE(star.NamesEveryone());
    EXPECT_FALSE(star.IsEmpty());
    EXPECT_EQ(star.Describe(), "any address");
    EXPECT_FALSE(listed.IsEmpty());
    EXPECT_FALSE(listed.NamesEveryone());
}

TEST(ClientFilterTest, PeersAsServersJudgeThem) {
    struct Case {
        const char* Address;
        bool Loopback;
        const char* Shown;
        bool AllowedBy10; // by "10.0.0.0/8"
    };
    const Case cases[] = {
        {"127.0.0.1", true, "127.0.0.1", false},
        {"127.254.0.9", true, "127.254.0.9", false},
        {"128.0.0.1", false, "128.0.0.1", false},
        {"10.1.2.3", false, "10.1.2.3", true},
        {"::1", true, "::1", false},
        // An IPv4 client of a socket on "::" is the IPv4 address.
        {"::ffff:127.0.0.1", true, "127.0.0.1", false},
        {"::ffff:10.1.2.3", false, "10.1.2.3", true},
        {"fd00::10", false, "fd00::10", false},
        {"::", false, "::", false},
    };
    const ClientFilter ten = ClientFilter::Parse("10.0.0.0/8");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Address);
        const auto peer = PeerAddress::Parse(c.Address);
        ASSERT_TRUE(peer.has_value());
        EXPECT_EQ(peer->IsLoopback(), c.Loopback);
        EXPECT_EQ(peer->Text(), c.Shown);
        EXPECT_EQ(ten.Allows(*peer), c.AllowedBy10);
        EXPECT_TRUE(ClientFilter::Parse("*").Allows(*peer));
    }
    EXPECT_FALSE(PeerAddress::Parse("localhost").has_value());
    EXPECT_FALSE(PeerAddress::Parse("10.0.0.1 ").has_value());
}

} // namespace
} // namespace keyvane
