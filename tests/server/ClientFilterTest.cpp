#include "common/ClientFilter.h"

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

} // namespace
} // namespace keyvane
