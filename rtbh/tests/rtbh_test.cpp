// surgewatch-rtbh's rules: which lines are alerts, what the configuration
// accepts, which destinations are blackholed and for how long, what the
// state file keeps, and the lines exchanged with ExaBGP.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "exabgp.h"
#include "policy.h"
#include "state_file.h"

using namespace rtbh;

namespace {

// Parses an address written in a test. An unreadable string records a test failure, and a default
// Address is returned so the test goes on instead of dereferencing an empty optional.
Address ip(const char* text) {
    auto address = parseAddress(text);
    EXPECT_TRUE(address) << text;
    return address.value_or(Address{});
}

// A configuration error fails the test through the EXPECT, but the parsed config is still returned
// so the caller's assertions run and report too.
Config configFrom(const char* text) {
    ConfigResult parsed = parseConfig(text);
    EXPECT_EQ(parsed.error, "");
    return parsed.config;
}

// Like ip(): a line that is not an alert fails the test and yields a default Alert instead of
// stopping the test.
Alert alertFrom(const std::string& line) {
    auto alert = parseAlertLine(line);
    EXPECT_TRUE(alert) << line;
    return alert.value_or(Alert{});
}

}  // namespace

// Covers the boundary values of each part and near misses. Those include a missing or extra part,
// a part above 255, a leading zero, a sign, a blank at either end, an empty part and a prefix
// length. Each of these must make parseAddress return empty.
TEST(Addresses, ParsedStrictly) {
    EXPECT_EQ(parseAddress("198.51.100.5"), Address::v4(0xC6336405u));
    EXPECT_EQ(parseAddress("0.0.0.0"), Address::v4(0));
    EXPECT_EQ(parseAddress("255.255.255.255"), Address::v4(0xFFFFFFFFu));
    for (const char* bad :
         {"", "198.51.100", "198.51.100.5.1", "198.51.100.256", "198.51.100.05", "198.51.100.-1",
          " 198.51.100.5", "198.51.100.5 ", "198..100.5", "198.51.100.5/32", "1985.1.100.5"})
        EXPECT_FALSE(parseAddress(bad)) << "[" << bad << "]";
    // formatAddress maps the number given to Address::v4 back to the text parsed above, so parsing
    // and writing agree on the byte order.
    EXPECT_EQ(formatAddress(Address::v4(0xC6336405u)), "198.51.100.5");
}

// IPv6 (an addition): every text form of RFC 4291 is read, and written
// back in the monitor's compressed form; anything else is no address.
TEST(Addresses, Ipv6ReadInAnyFormWrittenCompressed) {
    // A Case whose written field is nullptr must be refused. Any other Case must parse as IPv6 and
    // be written as that text.
    struct Case {
        const char* name;
        const char* text;
        const char* written;  // nullptr: not an address
    };
    const Case cases[] = {
        {"compressed", "2001:db8::5", "2001:db8::5"},
        {"full_upper_case", "2001:DB8:0:0:0:0:0:5", "2001:db8::5"},
        {"leading_zeros", "2001:0db8:0000::0005", "2001:db8::5"},
        {"unspecified", "::", "::"},
        {"loopback", "::1", "::1"},
        {"trailing_gap", "1::", "1::"},
        {"one_zero_group_stays", "2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        {"gap_of_one_group", "1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"longest_run", "2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
        {"first_of_equal_runs", "2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"mapped", "::ffff:198.51.100.5", "::ffff:198.51.100.5"},
        {"mapped_in_hex", "::ffff:c633:6405", "::ffff:198.51.100.5"},
        {"compatible_in_hex", "::198.51.100.5", "::c633:6405"},
        {"link_local", "fe80::1:2", "fe80::1:2"},
        {"empty", "", nullptr},
        {"lone_colon", ":", nullptr},
        {"three_colons", ":::", nullptr},
        {"two_groups", "1:2", nullptr},
        {"nine_groups", "1:2:3:4:5:6:7:8:9", nullptr},
        {"eight_groups_and_gap", "1:2:3:4::5:6:7:8", nullptr},
        {"two_gaps", "1::2::3", nullptr},
        {"not_hex", "2001:db8::g", nullptr},
        {"five_digits", "2001:db8::12345", nullptr},
        {"leading_colon", ":1::", nullptr},
        {"trailing_colon", "1::2:", nullptr},
        {"zone", "2001:db8::5%eth0", nullptr},
        {"brackets", "[2001:db8::5]", nullptr},
        {"short_quad", "::ffff:198.51.100", nullptr},
        {"quad_not_last", "::1.2.3.4:5", nullptr},
        {"quad_and_eight_groups", "1:2:3:4:5:6:7:1.2.3.4", nullptr},
        {"blank_before", " ::1", nullptr},
        {"blank_after", "::1 ", nullptr},
        {"sign", "2001:db8::-1", nullptr},
    };
    // Every accepted case is checked twice: once in its written form and once by parsing that
    // written form again. Writing and reading back must give the same Address, so the compressed
    // form is lossless.
    for (const Case& c : cases) {
        auto address = parseAddress(c.text);
        if (!c.written) {
            EXPECT_FALSE(address) << c.name;
            continue;
        }
        ASSERT_TRUE(address) << c.name;
        EXPECT_TRUE(address->v6) << c.name;
        EXPECT_EQ(formatAddress(*address), c.written) << c.name;
        EXPECT_EQ(parseAddress(c.written), address) << c.name;
    }
    // The families never meet: an IPv4-mapped address is not the IPv4 one,
    // and IPv4 sorts first.
    EXPECT_NE(ip("::ffff:198.51.100.5"), ip("198.51.100.5"));
    EXPECT_TRUE(ip("255.255.255.255") < ip("::"));
    // Within IPv6 the order is numeric from the first group. 2001:db8::5 has 0 in the seventh
    // group and 2001:db8::1:0 has 1 there, so it sorts first even though its last group is larger.
    EXPECT_TRUE(ip("2001:db8::5") < ip("2001:db8::1:0"));
    // formatHost adds the host length of the family: /128 for IPv6 and /32 for IPv4. This is the
    // prefix form used in the routes.
    EXPECT_EQ(formatHost(ip("2001:db8::5")), "2001:db8::5/128");
    EXPECT_EQ(formatHost(ip("198.51.100.5")), "198.51.100.5/32");
}

TEST(Addresses, Ipv6Prefixes) {
    struct Case {
        const char* prefix;
        const char* host;
        bool inside;
    };
    const Case cases[] = {
        {"2001:db8::/32", "2001:db8::5", true},
        {"2001:db8::/32", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {"2001:db8::/32", "2001:db9::", false},
        {"2001:db8::/32", "2001:db7:ffff::", false},
        {"2001:db8::4/127", "2001:db8::5", true},
        {"2001:db8::4/127", "2001:db8::6", false},
        {"2001:db8::/29", "2001:dbf::1", true},
        {"2001:db8::/29", "2001:dc0::1", false},
        {"2001:db8::5", "2001:db8::5", true},
        {"2001:db8::5", "2001:db8::4", false},
        {"::/0", "2001:db8::5", true},
        // The other family is never inside.
        {"::/0", "198.51.100.5", false},
        {"0.0.0.0/0", "2001:db8::5", false},
        {"::ffff:0:0/96", "198.51.100.5", false},
        {"::ffff:0:0/96", "::ffff:198.51.100.5", true},
    };
    for (const Case& c : cases) {
        auto prefix = parsePrefix(c.prefix);
        ASSERT_TRUE(prefix) << c.prefix;
        // ip() parses the host, so a typing error in a host fails as an unreadable address rather
        // than as a wrong containment result.
        EXPECT_EQ(prefix->contains(ip(c.host)), c.inside) << c.prefix << " " << c.host;
    }
    // An address given without a length is a host prefix. For IPv6 that means length 128.
    EXPECT_EQ(parsePrefix("2001:db8::5")->length, 128);
    // These are refused: a length above 128, host bits set below the length (2001:db8::/28 leaves
    // a set bit below bit 28), a leading zero in the length, an empty or overlong length, and an
    // unreadable address.
    for (const char* bad : {"2001:db8::/129", "2001:db8::1/64", "2001:db8::/28", "2001:db8::/064",
                            "2001:db8::/", "2001:db8::/1000", "2001:db8:::/32"})
        EXPECT_FALSE(parsePrefix(bad)) << bad;
}

TEST(Addresses, Prefixes) {
    auto net = parsePrefix("198.51.100.0/24");
    ASSERT_TRUE(net);
    EXPECT_TRUE(net->contains(ip("198.51.100.0")));
    EXPECT_TRUE(net->contains(ip("198.51.100.255")));
    EXPECT_FALSE(net->contains(ip("198.51.101.0")));
    EXPECT_FALSE(net->contains(ip("198.51.99.255")));
    auto host = parsePrefix("198.51.100.5");
    ASSERT_TRUE(host);
    EXPECT_EQ(host->length, 32);
    EXPECT_TRUE(host->contains(ip("198.51.100.5")));
    EXPECT_FALSE(host->contains(ip("198.51.100.4")));
    auto all = parsePrefix("0.0.0.0/0");
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->contains(ip("203.0.113.1")));
    // Host bits below the length are a typing error, not a wider network.
    for (const char* bad : {"198.51.100.5/24", "198.51.100.0/33", "198.51.100.0/",
                            "198.51.100.0/024", "198.51.100.0/2a", "10.0.0.0/-8"})
        EXPECT_FALSE(parsePrefix(bad)) << bad;
}

// Only comments and blank lines are present, so every field keeps its default. No protected prefix
// means that no alert can lead to an announcement.
TEST(Config, EmptyFileGivesTheDocumentedDefaults) {
    Config config = configFrom("# nothing set\n\n");
    EXPECT_EQ(config.alerts, "/run/surgewatch-rtbh/alerts");
    EXPECT_EQ(config.state, "/var/lib/surgewatch-rtbh/state");
    EXPECT_TRUE(config.protect.empty());
    EXPECT_TRUE(config.except.empty());
    EXPECT_EQ(config.nextHop, "self");
    EXPECT_EQ(config.nextHop6, "");  // no IPv6 blackholes
    EXPECT_TRUE(config.communities.empty());
    EXPECT_EQ(config.maxActive, 10u);
    EXPECT_EQ(config.holdSeconds, 1800);
    EXPECT_EQ(config.maxAlertAgeSeconds, 60);
    EXPECT_FALSE(config.dryRun);
    EXPECT_FALSE(config.flowspec);
}

// The accepted layouts are mixed in one file: a comment after a value, a leading tab, a CRLF line
// end, repeated keys appended in order, and an upper-case IPv6 prefix stored the same as a
// lower-case one.
TEST(Config, EverySetting) {
    Config config = configFrom(
        "alerts /run/x/alerts   # comment after a value\n"
        "state /var/lib/x/state\n"
        "\tprotect 198.51.100.0/24\n"
        "protect 203.0.113.0/25\r\n"
        "except 198.51.100.53\n"
        "except 198.51.100.128/26\n"
        "next-hop 192.0.2.1\n"
        "protect 2001:DB8::/32\n"
        "except 2001:db8::53\n"
        "next-hop6 2001:db8:ffff::1\n"
        "community 64500:666\n"
        "community 0:65535\n"
        "max-active 3\n"
        "hold-time 5\n"
        "max-alert-age 0\n"
        "dry-run yes\n"
        "flowspec yes\n");
    EXPECT_EQ(config.alerts, "/run/x/alerts");
    EXPECT_EQ(config.state, "/var/lib/x/state");
    ASSERT_EQ(config.protect.size(), 3u);
    EXPECT_EQ(config.protect[1].address, ip("203.0.113.0"));
    EXPECT_EQ(config.protect[1].length, 25);
    EXPECT_EQ(config.protect[2].address, ip("2001:db8::"));
    EXPECT_EQ(config.protect[2].length, 32);
    ASSERT_EQ(config.except.size(), 3u);
    EXPECT_EQ(config.nextHop, "192.0.2.1");
    EXPECT_EQ(config.nextHop6, "2001:db8:ffff::1");
    // next-hop6 also accepts self. This second config also shows that an IPv6 protect is accepted
    // once next-hop6 is set.
    EXPECT_EQ(configFrom("protect 2001:db8::/32\nnext-hop6 self\n").nextHop6, "self");
    EXPECT_EQ(config.communities, (std::vector<std::string>{"64500:666", "0:65535"}));
    EXPECT_EQ(config.maxActive, 3u);
    EXPECT_EQ(config.holdSeconds, 5);
    EXPECT_EQ(config.maxAlertAgeSeconds, 0);
    EXPECT_TRUE(config.dryRun);
    EXPECT_TRUE(config.flowspec);
}

TEST(Config, FaultsNameTheLineAndTheValue) {
    struct Case {
        const char* name;
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"unknown", "protect 10.0.0.0/8\nprotects 10.0.0.0/8\n",
         "line 2: unknown setting `protects`"},
        {"no_value", "hold-time\n", "line 1: hold-time needs a value"},
        {"two_values", "protect 10.0.0.0/8 10.1.0.0/16\n", "line 1: protect takes one value"},
        {"host_bits", "\nexcept 10.0.0.1/8\n", "line 2: bad prefix `10.0.0.1/8`"},
        {"next_hop", "next-hop router\n", "line 1: bad next-hop `router`"},
        {"next_hop_ipv6", "next-hop 2001:db8::1\n",
         "line 1: bad next-hop `2001:db8::1` (expected an IPv4 address or self)"},
        {"next_hop6_ipv4", "next-hop6 192.0.2.1\n",
         "line 1: bad next-hop6 `192.0.2.1` (expected an IPv6 address or self)"},
        {"next_hop6_bad", "next-hop6 2001:db8:::1\n", "line 1: bad next-hop6 `2001:db8:::1`"},
        // An IPv6 prefix that could never be announced; an IPv6 exception
        // alone is fine.
        {"ipv6_protected_without_next_hop6",
         "except 2001:db8::53\nprotect 198.51.100.0/24\nprotect 2001:db8::/32\nprotect "
         "2001:db9::/32\n",
         "line 3: protect `2001:db8::/32` is an IPv6 prefix, and IPv6 blackholes need next-hop6"},
        {"ipv6_host_bits", "next-hop6 self\nprotect 2001:db8::1/64\n",
         "line 2: bad prefix `2001:db8::1/64`"},
        {"community_range", "community 64500:65536\n", "line 1: bad community `64500:65536`"},
        {"community_form", "community 64500\n", "line 1: bad community `64500`"},
        {"no_limit", "max-active 0\n",
         "line 1: bad max-active `0` (expected a whole number from 1 to 10000)"},
        {"hold_zero", "hold-time 0\n", "line 1: bad hold-time `0`"},
        {"hold_unit", "hold-time 30m\n", "line 1: bad hold-time `30m`"},
        {"dry_run", "dry-run true\n", "line 1: bad dry-run `true` (expected yes or no)"},
        {"relative", "state state.txt\n", "line 1: state must be an absolute path"},
    };
    for (const Case& c : cases) {
        ConfigResult parsed = parseConfig(c.text);
        // Only the start of each error is compared (rfind at 0), so an error may carry more
        // explanation after the expected text.
        EXPECT_EQ(parsed.error.rfind(c.error, 0), 0u) << c.name << ": " << parsed.error;
    }
}

// Each case gives the kind, the destination, the optional time prefix and the optional origin
// ending in a colon. A line ending in a newline must be read the same as one without.
TEST(AlertLines, TheMonitorsThreeAlertsInEveryForm) {
    struct Case {
        const char* name;
        const char* line;
        AlertKind kind;
        const char* destination;
        std::optional<int64_t> time;
        const char* origin;
    };
    const Case cases[] = {
        {"flows", "FLOOD: 198.51.100.5 - 100.17 flows/s", AlertKind::flows, "198.51.100.5", {}, ""},
        {"packets",
         "FLOOD: 198.51.100.5 - 5012.33 packets/s\n",
         AlertKind::packets,
         "198.51.100.5",
         {},
         ""},
        {"flow",
         "FLOOD: 198.51.100.5 - 2000.17 tcp packets/s from 192.0.2.7 [DSCP 2E]",
         AlertKind::flow,
         "198.51.100.5",
         {},
         ""},
        {"flow_numbered_protocol",
         "FLOOD: 198.51.100.5 - 2100.00 47 packets/s from 192.0.2.8 [DSCP 00]",
         AlertKind::flow,
         "198.51.100.5",
         {},
         ""},
        {"syslog_form", "1796902267 sensor-a surgewatch@eth1: FLOOD: 198.51.100.6 - 201.00 flows/s",
         AlertKind::flows, "198.51.100.6", 1796902267, "sensor-a surgewatch@eth1"},
        {"time_only", "1796902267 FLOOD: 198.51.100.6 - 201.00 flows/s", AlertKind::flows,
         "198.51.100.6", 1796902267, ""},
        {"origin_only",
         "surgewatch: FLOOD: 198.51.100.6 - 201.00 packets/s",
         AlertKind::packets,
         "198.51.100.6",
         {},
         "surgewatch"},
        // IPv6 watching (an addition).
        {"ipv6_flows",
         "FLOOD: 2001:db8::5 - 100.17 flows/s",
         AlertKind::flows,
         "2001:db8::5",
         {},
         ""},
        {"ipv6_packets_syslog_form",
         "1796902267 sensor-a surgewatch@eth1: FLOOD: 2001:db8::5 - 5012.33 packets/s",
         AlertKind::packets, "2001:db8::5", 1796902267, "sensor-a surgewatch@eth1"},
        {"ipv6_flow",
         "FLOOD: 2001:db8::5 - 2000.17 udp packets/s from 2001:db8::7 [DSCP 2E]",
         AlertKind::flow,
         "2001:db8::5",
         {},
         ""},
        {"ipv6_mapped",
         "FLOOD: ::ffff:198.51.100.5 - 5012.33 packets/s",
         AlertKind::packets,
         "::ffff:198.51.100.5",
         {},
         ""},
        {"ipv6_unspecified", "FLOOD: :: - 100.17 flows/s", AlertKind::flows, "::", {}, ""},
    };
    // ASSERT stops the whole test at the first unreadable case, because the fields checked next
    // would be meaningless without an alert.
    for (const Case& c : cases) {
        auto alert = parseAlertLine(c.line);
        ASSERT_TRUE(alert) << c.name;
        EXPECT_EQ(alert->kind, c.kind) << c.name;
        EXPECT_EQ(alert->destination, ip(c.destination)) << c.name;
        EXPECT_EQ(alert->time, c.time) << c.name;
        EXPECT_EQ(alert->origin, c.origin) << c.name;
        // Whatever prefix comes before it, text keeps the line from 'FLOOD: ' onward without the
        // newline. It is the reason logged with each decision.
        EXPECT_EQ(alert->text.rfind("FLOOD: ", 0), 0u) << c.name;
        EXPECT_EQ(alert->text.find('\n'), std::string::npos) << c.name;
    }
}

// Protocol names become IP protocol numbers: tcp 6, udp 17, icmp 1 and icmpv6 58. ip and ipv6 mean
// any protocol and give 0. A number such as 47 is kept as written.
TEST(AlertLines, AFlowAlertNamesItsSourceAndProtocol) {
    struct Case {
        const char* line;
        const char* source;
        uint8_t protocol;
    };
    const Case cases[] = {
        {"FLOOD: 198.51.100.5 - 2000.17 tcp packets/s from 192.0.2.7 [DSCP 2E]", "192.0.2.7", 6},
        {"FLOOD: 198.51.100.5 - 2000.17 udp packets/s from 192.0.2.8 [DSCP 00]", "192.0.2.8", 17},
        {"FLOOD: 198.51.100.5 - 2000.17 icmp packets/s from 192.0.2.9 [DSCP 00]", "192.0.2.9", 1},
        {"FLOOD: 198.51.100.5 - 2000.17 ip packets/s from 192.0.2.10 [DSCP 00]", "192.0.2.10", 0},
        {"FLOOD: 198.51.100.5 - 2000.17 47 packets/s from 192.0.2.11 [DSCP 00]", "192.0.2.11", 47},
        {"FLOOD: 2001:db8::5 - 2000.17 tcp packets/s from 2001:db8::7 [DSCP 2E]", "2001:db8::7", 6},
        {"FLOOD: 2001:db8::5 - 2000.17 udp packets/s from fe80::1 [DSCP 00]", "fe80::1", 17},
        {"FLOOD: 2001:db8::5 - 2000.17 icmpv6 packets/s from :: [DSCP 00]", "::", 58},
        {"FLOOD: 2001:db8::5 - 2000.17 ipv6 packets/s from ::ffff:192.0.2.7 [DSCP 00]",
         "::ffff:192.0.2.7", 0},
    };
    for (const Case& c : cases) {
        Alert alert = alertFrom(c.line);
        EXPECT_EQ(alert.source, ip(c.source)) << c.line;
        EXPECT_EQ(alert.protocol, c.protocol) << c.line;
    }
}

// Anything that departs from the monitor's exact form must be refused. That includes a rate
// without two decimals, extra words, a doubled blank, a missing DSCP tail, two protocols, or an
// origin without its colon. IPv6 addresses are accepted only in the monitor's compressed
// lower-case form.
TEST(AlertLines, AnythingElseIsNoAlert) {
    const char* lines[] = {
        "",
        "Flow cleanup took 0.00012 seconds (5210 -> 12)",
        "Heartbeat: 291002 packets received, 0 dropped since the last heartbeat",
        "FLOOD: 198.51.100.5 - 100.1 flows/s",  // two decimals always
        "FLOOD: 198.51.100.5 - 100 flows/s",
        "FLOOD: 198.51.100.5 - 100.17 flows/s extra",
        "FLOOD: 198.51.100.5 - 100.17 bytes/s",
        "FLOOD: 198.51.100 - 100.17 flows/s",
        "FLOOD: 198.51.100.256 - 100.17 flows/s",
        "FLOOD: 198.51.100.5 -  100.17 flows/s",
        "FLOOD: 198.51.100.5 - 2000.17 tcp packets/s from 192.0.2.7",
        "FLOOD: 198.51.100.5 - 2000.17 tcp packets/s from 192.0.2.7 [DSCP 2E] more",
        "FLOOD: 198.51.100.5 - 2000.17 tcp packets/s from 192.0.2 [DSCP 2E]",
        "FLOOD: 198.51.100.5 - 2000.17 packets/s from 192.0.2.7 [DSCP 2E]",
        "FLOOD: 198.51.100.5 - 2000.17 tcp udp packets/s from 192.0.2.7 [DSCP 2E]",
        "sensor-a said FLOOD: 198.51.100.5 - 100.17 flows/s",  // an origin ends with a colon
        "flood: 198.51.100.5 - 100.17 flows/s",
        // IPv6 addresses not as the monitor writes them, mixed families,
        // protocol names it never gives an IPv6 flow.
        "FLOOD: 2001:DB8::5 - 100.17 flows/s",
        "FLOOD: 2001:db8:0:0:0:0:0:5 - 100.17 flows/s",
        "FLOOD: 2001:db8::0:5 - 100.17 flows/s",
        "FLOOD: 2001:0db8::5 - 100.17 flows/s",
        "FLOOD: ::ffff:c633:6405 - 100.17 flows/s",
        "FLOOD: 2001:db8:::5 - 100.17 flows/s",
        "FLOOD: 2001:db8::5%eth0 - 100.17 flows/s",
        "FLOOD: [2001:db8::5] - 100.17 flows/s",
        "FLOOD: 2001:db8::5/128 - 100.17 flows/s",
        "FLOOD: 2001:db8::5 - 2000.17 udp packets/s from 192.0.2.7 [DSCP 00]",
        "FLOOD: 198.51.100.5 - 2000.17 udp packets/s from 2001:db8::7 [DSCP 00]",
        "FLOOD: 2001:db8::5 - 2000.17 udp packets/s from 2001:DB8::7 [DSCP 00]",
        "FLOOD: 2001:db8::5 - 2000.17 icmp packets/s from 2001:db8::7 [DSCP 00]",
        "FLOOD: 2001:db8::5 - 2000.17 17 packets/s from 2001:db8::7 [DSCP 00]",
        "FLOOD: 2001:db8::5 - 2000.17 ip packets/s from 2001:db8::7 [DSCP 00]",
    };
    // The line is printed in brackets, so blanks at either end show in a failure message.
    for (const char* line : lines) EXPECT_FALSE(parseAlertLine(line)) << "[" << line << "]";
}

// Never misread: lines made by changing, inserting and dropping characters
// of IPv6 and IPv4 alerts (a fixed seed); whatever is read as an alert
// names exactly the addresses its line shows, and every address read back
// is written as it was.
TEST(AlertLines, MutatedLinesAreReadAsTheyShowOrNotAtAll) {
    // The templates cover compressed IPv6, an IPv4-mapped address, an uncompressed IPv6 group, and
    // IPv4 flow alerts. Some of them carry two addresses.
    const std::string templates[] = {
        "FLOOD: 2001:db8::5 - 100.17 flows/s",
        "FLOOD: ::ffff:198.51.100.5 - 5012.33 packets/s",
        "FLOOD: 2001:db8:0:1:1:1:1:1 - 2000.17 udp packets/s from fe80::1:2 [DSCP 2E]",
        "FLOOD: 198.51.100.5 - 2000.17 tcp packets/s from 192.0.2.7 [DSCP 00]",
    };
    // The alphabet holds the characters that address syntax uses, plus blank, '-' and the non-hex
    // letter 'g'. These edits are most likely to turn an address into another readable one.
    const std::string alphabet = "0123456789abcdefABCDEF:.:/%[] -g";
    // A fixed seed makes every run try the same lines, so a failure can be repeated.
    std::mt19937 random(20261211);
    int read = 0;
    for (int round = 0; round < 200000; ++round) {
        std::string line = templates[round % 4];
        // Each line gets one to three edits, each one a replacement, an insertion or a deletion at
        // a random position.
        for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
            // Positions start at 7, the length of 'FLOOD: ', so the keyword stays intact and the
            // edits reach the addresses, rate and tail. The line stays longer than 7 because at
            // most three characters are deleted.
            size_t at = 7 + random() % (line.size() - 7);
            char c = alphabet[random() % alphabet.size()];
            switch (random() % 3) {
                case 0: line[at] = c; break;
                case 1: line.insert(at, 1, c); break;
                default: line.erase(at, 1); break;
            }
        }
        auto alert = parseAlertLine(line);
        if (!alert) continue;
        ++read;
        // The destination, once written back, must be exactly the text between 'FLOOD: ' and ' -
        // '. A mutated address therefore cannot be read as a neighbouring one.
        ASSERT_EQ(line.rfind("FLOOD: " + formatAddress(alert->destination) + " - ", 0), 0u) << line;
        if (alert->kind == AlertKind::flow) {
            // For a flow alert, the source written back must appear between ' from ' and ' [DSCP
            // ', and both addresses must be of the same family.
            ASSERT_NE(line.find(" from " + formatAddress(alert->source) + " [DSCP "),
                      std::string::npos)
                << line;
            ASSERT_EQ(alert->source.v6, alert->destination.v6) << line;
        }
        // Every destination read must survive a round trip through formatAddress and parseAddress
        // unchanged.
        ASSERT_EQ(parseAddress(formatAddress(alert->destination)), alert->destination) << line;
    }
    // Requires that many mutated lines are still accepted. Without this, a parser that refused
    // everything would pass the checks above.
    EXPECT_GT(read, 1000);  // the mutations left many alerts whole
}

// One scenario through the rules, step by step, at times of its own.
TEST(Blackholes, RulesInOrder) {
    Config config = configFrom(
        "protect 198.51.100.0/24\nexcept 198.51.100.53\nmax-active 2\nhold-time 100\nmax-alert-age "
        "60\n");
    Blackholes table(config);
    auto at = [&](const std::string& line, int64_t now) {
        return table.onAlert(alertFrom(line), now);
    };

    // Alert with no time of its own at 1000: the hold ends at 1000 + 100 = 1100.
    Decision first = at("FLOOD: 198.51.100.5 - 100.17 flows/s", 1000);
    EXPECT_EQ(first.outcome, Outcome::announced);
    EXPECT_EQ(first.until, 1100);
    // A flow alert never blackholes, not even a protected host.
    EXPECT_EQ(
        at("FLOOD: 198.51.100.6 - 2000.17 udp packets/s from 192.0.2.7 [DSCP 00]", 1001).outcome,
        Outcome::flowAlert);
    EXPECT_EQ(at("FLOOD: 198.51.101.5 - 100.17 flows/s", 1002).outcome, Outcome::unprotected);
    EXPECT_EQ(at("FLOOD: 198.51.100.53 - 5001.00 packets/s", 1003).outcome, Outcome::excepted);
    // Each alert restarts the hold.
    Decision renewed = at("FLOOD: 198.51.100.5 - 5001.00 packets/s", 1050);
    EXPECT_EQ(renewed.outcome, Outcome::renewed);
    // The renewal at 1050 moves the end to 1050 + 100 = 1150, not to 1100 + 100.
    EXPECT_EQ(renewed.until, 1150);
    // This second active destination fills the limit of two.
    EXPECT_EQ(at("FLOOD: 198.51.100.7 - 120.00 flows/s", 1060).outcome, Outcome::announced);
    // The limit: a third destination waits until one is withdrawn; an
    // active one is still renewed.
    EXPECT_EQ(at("FLOOD: 198.51.100.8 - 120.00 flows/s", 1061).outcome, Outcome::limited);
    EXPECT_EQ(at("FLOOD: 198.51.100.7 - 120.00 flows/s", 1062).outcome, Outcome::renewed);
    // What a restart checks of a restored blackhole.
    EXPECT_EQ(table.refusal(ip("198.51.100.53")), Outcome::excepted);
    EXPECT_EQ(table.refusal(ip("198.51.101.5")), Outcome::unprotected);
    EXPECT_EQ(table.refusal(ip("198.51.100.8")), std::nullopt);
    // Refused alerts neither count nor hold.
    EXPECT_EQ(table.active().size(), 2u);
    // The earliest end among the active destinations: .5 at 1150 before .7 at 1162 (renewed at
    // 1062).
    EXPECT_EQ(table.nextExpiry(), 1150);

    // An alert's own time counts, not the reading's: a late alert never
    // shortens a hold, and one too old is refused.
    EXPECT_EQ(at("1100 s: FLOOD: 198.51.100.5 - 100.17 flows/s", 1101).until, 1200);
    // The alert's own time 1090 would give 1190, which is below the current 1200, so the hold
    // stays at 1200.
    EXPECT_EQ(at("1090 s: FLOOD: 198.51.100.5 - 100.17 flows/s", 1101).until, 1200);
    // 1040 is 61 s before the reading at 1101, beyond the 60 s age limit.
    EXPECT_EQ(at("1040 s: FLOOD: 198.51.100.9 - 100.17 flows/s", 1101).outcome, Outcome::stale);
    // One from the future holds no longer than one of now.
    EXPECT_EQ(at("99999999999 s: FLOOD: 198.51.100.5 - 100.17 flows/s", 1101).until, 1201);

    // After the future-dated alert, .5 holds until 1201 and .7 until 1162. Nothing ends at 1161,
    // and .7 ends exactly when the time reaches 1162.
    EXPECT_TRUE(table.expire(1161).empty());
    EXPECT_EQ(table.nextExpiry(), 1162);
    // Only .7 is returned, marked withdrawn, and .5 stays active.
    std::vector<Decision> ended = table.expire(1162);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].outcome, Outcome::withdrawn);
    EXPECT_EQ(ended[0].destination, ip("198.51.100.7"));
    // Room again under the limit.
    EXPECT_EQ(at("FLOOD: 198.51.100.8 - 120.00 flows/s", 1163).outcome, Outcome::announced);
    // Far past every hold, .5 (until 1201) and .8 (announced at 1163, until 1263) both end.
    // Nothing is left, so there is no next expiry.
    ended = table.expire(10000);
    EXPECT_EQ(ended.size(), 2u);
    EXPECT_TRUE(table.active().empty());
    EXPECT_FALSE(table.nextExpiry());
}

// With flowspec on, a flow alert makes a rule for that one flow, under the
// same rules as a blackhole and a limit of its own; never a blackhole.
TEST(Blackholes, FlowRules) {
    // A limit of one is set so that a second rule is refused while a blackhole is still allowed,
    // which shows that the two limits are counted apart.
    Config config = configFrom(
        "protect 198.51.100.0/24\nexcept 198.51.100.53\nmax-active 1\nhold-time 100\nflowspec "
        "yes\n");
    Blackholes table(config);
    auto at = [&](const std::string& line, int64_t now) {
        return table.onAlert(alertFrom(line), now);
    };
    const std::string flow = "FLOOD: 198.51.100.9 - 2829.17 udp packets/s from 10.1.0.1 [DSCP 00]";
    Decision first = at(flow, 1000);
    EXPECT_EQ(first.outcome, Outcome::announced);
    ASSERT_TRUE(first.rule);
    EXPECT_EQ(first.rule->destination, ip("198.51.100.9"));
    EXPECT_EQ(first.rule->source, ip("10.1.0.1"));
    EXPECT_EQ(first.rule->protocol, 17);
    EXPECT_EQ(formatRule(*first.rule), "10.1.0.1 to 198.51.100.9 udp");
    // The rule is kept apart from the blackholes: active() stays empty after it is announced.
    EXPECT_TRUE(table.active().empty());
    // The same flow at 1050 renews the rule to 1150, by the same arithmetic as a blackhole.
    EXPECT_EQ(at(flow, 1050).until, 1150);
    // Another flow of the same hosts is another rule: over the limit.
    Decision other =
        at("FLOOD: 198.51.100.9 - 2829.17 tcp packets/s from 10.1.0.1 [DSCP 00]", 1051);
    // The refused decision still carries the rule it would have made, so the refusal can name it.
    EXPECT_EQ(other.outcome, Outcome::limited);
    ASSERT_TRUE(other.rule);
    // The blackholes' own limit is separate.
    EXPECT_EQ(at("FLOOD: 198.51.100.9 - 120.00 flows/s", 1052).outcome, Outcome::announced);
    // The protected prefixes and the exception list apply to the rule's destination just as to a
    // blackhole's.
    EXPECT_EQ(
        at("FLOOD: 198.51.101.9 - 2829.17 udp packets/s from 10.1.0.1 [DSCP 00]", 1053).outcome,
        Outcome::unprotected);
    EXPECT_EQ(
        at("FLOOD: 198.51.100.53 - 2829.17 udp packets/s from 10.1.0.1 [DSCP 00]", 1054).outcome,
        Outcome::excepted);
    // The next expiry is the rule at 1150, earlier than the blackhole announced at 1052, which
    // holds until 1152.
    EXPECT_EQ(table.nextExpiry(), 1150);
    // At 1150 only the rule ends. The blackhole, with one second left, stays.
    std::vector<Decision> ended = table.expire(1150);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_TRUE(ended[0].rule);
    EXPECT_TRUE(table.rules().empty());
    EXPECT_EQ(table.active().size(), 1u);
    // Protocol 0 reads 'any protocol', and a number without a name reads 'protocol N'. The first
    // field of a FlowRule is the destination, which is printed after 'to'.
    EXPECT_EQ(formatRule({Address::v4(1), Address::v4(2), 0}), "0.0.0.2 to 0.0.0.1 any protocol");
    EXPECT_EQ(formatRule({Address::v4(1), Address::v4(2), 47}), "0.0.0.2 to 0.0.0.1 protocol 47");
}

// IPv6 destinations (an addition) under the same rules as IPv4 ones, in the
// same table: one limit for both families.
TEST(Blackholes, BothFamilies) {
    // Two active at most, shared by both families. flowspec is on so that the refusal of the IPv6
    // flow alert is shown not to depend on it being off.
    Config config = configFrom(
        "protect 198.51.100.0/24\nprotect 2001:db8::/32\nexcept 2001:db8::53\n"
        "next-hop6 2001:db8:ffff::1\nmax-active 2\nhold-time 100\nflowspec yes\n");
    Blackholes table(config);
    auto at = [&](const std::string& line, int64_t now) {
        return table.onAlert(alertFrom(line), now);
    };
    struct Step {
        const char* name;
        const char* line;
        int64_t now;
        Outcome outcome;
        int64_t until;
    };
    // A refused step expects until to be 0, so a refusal also carries no end of hold.
    const Step steps[] = {
        {"announced", "FLOOD: 2001:db8::5 - 100.17 flows/s", 1000, Outcome::announced, 1100},
        {"excepted", "FLOOD: 2001:db8::53 - 5012.33 packets/s", 1000, Outcome::excepted, 0},
        {"unprotected", "FLOOD: 2001:db9::5 - 100.17 flows/s", 1000, Outcome::unprotected, 0},
        // An IPv4-mapped destination is not the IPv4 one.
        {"mapped_unprotected", "FLOOD: ::ffff:198.51.100.5 - 100.17 flows/s", 1000,
         Outcome::unprotected, 0},
        // FlowSpec rules are made for IPv4 flows only.
        {"flow_alert", "FLOOD: 2001:db8::5 - 2000.17 udp packets/s from 2001:db8::7 [DSCP 00]",
         1000, Outcome::flowAlert, 0},
        {"ipv4_too", "FLOOD: 198.51.100.5 - 100.17 flows/s", 1001, Outcome::announced, 1101},
        {"one_limit", "FLOOD: 2001:db8::6 - 100.17 flows/s", 1002, Outcome::limited, 0},
        {"renewed", "FLOOD: 2001:db8::5 - 5012.33 packets/s", 1050, Outcome::renewed, 1150},
        {"stale", "1000 s: FLOOD: 2001:db8::7 - 100.17 flows/s", 1061, Outcome::stale, 0},
    };
    // Every step runs against the same table, so each outcome depends on the steps before it, such
    // as one_limit after two announcements.
    for (const Step& step : steps) {
        Decision decision = at(step.line, step.now);
        EXPECT_EQ(decision.outcome, step.outcome) << step.name;
        EXPECT_EQ(decision.until, step.until) << step.name;
        // No step makes a rule. Even with flowspec on, the IPv6 flow alert is refused as
        // flowAlert.
        EXPECT_FALSE(decision.rule) << step.name;
    }
    EXPECT_TRUE(table.rules().empty());
    ASSERT_EQ(table.active().size(), 2u);
    EXPECT_EQ(table.active().begin()->first, ip("198.51.100.5"));  // IPv4 first
    EXPECT_EQ(table.refusal(ip("2001:db8::53")), Outcome::excepted);
    EXPECT_EQ(table.refusal(ip("2001:db8::6")), std::nullopt);
    // At 1101 the IPv4 hold (until 1101) ends, while 2001:db8::5, renewed at 1050, holds until
    // 1150.
    std::vector<Decision> ended = table.expire(1101);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].destination, ip("198.51.100.5"));
    // The space freed lets in the destination that the limit refused at 1002.
    EXPECT_EQ(at("FLOOD: 2001:db8::6 - 100.17 flows/s", 1102).outcome, Outcome::announced);
    // At 1202 both IPv6 holds have ended: ::5 at 1150 and ::6 at 1202. The test expects ::5 listed
    // first.
    ended = table.expire(1202);
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0].destination, ip("2001:db8::5"));
    EXPECT_EQ(ended[1].destination, ip("2001:db8::6"));
}

// Without any protect line every destination is outside the protected prefixes, so nothing is ever
// announced.
TEST(Blackholes, NoProtectedPrefixAnnouncesNothing) {
    Config config = configFrom("");
    Blackholes table(config);
    EXPECT_EQ(table.onAlert(alertFrom("FLOOD: 198.51.100.5 - 100.17 flows/s"), 1).outcome,
              Outcome::unprotected);
}

// An alert time of 5 read at 100000 would be stale under any positive age limit. A max-alert-age
// of 0 turns the check off.
TEST(Blackholes, AgeCheckOff) {
    Config config = configFrom("protect 0.0.0.0/0\nmax-alert-age 0\n");
    Blackholes table(config);
    EXPECT_EQ(table.onAlert(alertFrom("5 FLOOD: 198.51.100.5 - 100.17 flows/s"), 100000).outcome,
              Outcome::announced);
}

// A repeat of the same destination and outcome is quiet for less than 300 s: it is suppressed at
// 299 and reported again at 300. A different outcome for the same destination is reported on its
// own.
TEST(RepeatFilter, OncePerDestinationReasonAndPeriod) {
    RepeatFilter filter(300, 2);
    const Address one = Address::v4(1), two = Address::v4(2);
    EXPECT_TRUE(filter.report(one, Outcome::limited, 0));
    EXPECT_FALSE(filter.report(one, Outcome::limited, 299));
    EXPECT_TRUE(filter.report(one, Outcome::unprotected, 299));
    EXPECT_TRUE(filter.report(one, Outcome::limited, 300));
    // Full: what has not expired stays quiet, a newcomer is still reported.
    EXPECT_TRUE(filter.report(two, Outcome::limited, 301));
    EXPECT_TRUE(filter.report(two, Outcome::limited, 302));
    EXPECT_FALSE(filter.report(one, Outcome::limited, 303));
}

// Runs against a private temporary directory made by mkdtemp, which is removed at the end.
TEST(StateFile, RoundTripMissingAndDamaged) {
    char dir[] = "/tmp/rtbh-test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/state";

    // A state file that does not exist yet is an ordinary first start: empty maps and no error.
    StateResult missing = loadState(path);
    EXPECT_EQ(missing.error, "");
    EXPECT_TRUE(missing.active.empty());

    // The entries mix IPv4 and IPv6 and include a very small time, because the loader only
    // requires digits.
    std::map<Address, int64_t> active{
        {ip("198.51.100.5"), 1796902267}, {ip("10.0.0.1"), 7}, {ip("2001:db8::5"), 1796902269}};
    EXPECT_EQ(saveState(path, active), "");
    StateResult loaded = loadState(path);
    EXPECT_EQ(loaded.error, "");
    EXPECT_EQ(loaded.active, active);
    // After a successful save, the '.new' temporary must no longer exist, since the rename moved
    // it.
    EXPECT_NE(access((path + ".new").c_str(), F_OK), 0) << "the temporary file stays behind";
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mode given when the temporary was created survives the rename onto the final name.
    EXPECT_EQ(info.st_mode & 0777, 0640u);

    std::map<FlowRule, int64_t> rules{{{ip("198.51.100.9"), ip("10.1.0.1"), 17}, 1796902268},
                                      {{ip("198.51.100.9"), ip("10.1.0.2"), 0}, 9}};
    // Saving rules together with blackholes must read back both maps, with each rule keyed by
    // destination, source and protocol.
    EXPECT_EQ(saveState(path, active, rules), "");
    loaded = loadState(path);
    EXPECT_EQ(loaded.error, "");
    EXPECT_EQ(loaded.active, active);
    EXPECT_EQ(loaded.rules.size(), 2u);
    EXPECT_EQ(loaded.rules[(FlowRule{ip("198.51.100.9"), ip("10.1.0.1"), 17})], 1796902268);

    // The rules argument defaults to empty, so this save with an empty active map clears both
    // kinds of entry.
    EXPECT_EQ(saveState(path, {}), "");
    EXPECT_TRUE(loadState(path).active.empty());
    EXPECT_TRUE(loadState(path).rules.empty());

    // Each entry breaks one rule of the format: no time, non-digit time, bad address, protocol
    // 256, a missing or extra field, an address with a length, or an IPv6 flow rule.
    for (const char* damaged :
         {"198.51.100.5\n", "198.51.100.5 12x\n", "198.51.100 5\n", "x 5\n",
          "flow 198.51.100.9 10.1.0.1 256 5\n", "flow 198.51.100.9 10.1.0.1 17\n",
          "flow 198.51.100.9 10.1.0.1 17 5 6\n", "flow 198.51.100.9 x 17 5\n", "2001:db8:::5 5\n",
          "2001:db8::5/128 5\n", "flow 2001:db8::9 2001:db8::1 17 5\n"}) {
        std::ofstream(path) << "# comment\n10.0.0.1 5\n" << damaged;
        StateResult bad = loadState(path);
        // The error quotes the damaged line without its newline, hence the length minus one.
        EXPECT_EQ(bad.error, path + ": line 3 is damaged: `" +
                                 std::string(damaged, strlen(damaged) - 1) + "`");
        EXPECT_TRUE(bad.active.empty()) << damaged;
    }
    // Inside a directory that does not exist the temporary cannot be created, so saveState returns
    // a non-empty error text instead of throwing.
    EXPECT_NE(saveState(std::string(dir) + "/missing/state", active), "");
    unlink(path.c_str());
    rmdir(dir);
}

// The announce commands carry 65535:666 first and then the configured communities in their order.
// The withdraw commands carry no community.
TEST(ExaBgp, Commands) {
    Config config = configFrom("community 64500:666\ncommunity 64500:1\n");
    EXPECT_EQ(
        announceCommand(ip("198.51.100.5"), config),
        "announce route 198.51.100.5/32 next-hop self community [65535:666 64500:666 64500:1]");
    EXPECT_EQ(withdrawCommand(ip("198.51.100.5"), config),
              "withdraw route 198.51.100.5/32 next-hop self");
    Config plain = configFrom("next-hop 192.0.2.1\n");
    EXPECT_EQ(announceCommand(ip("198.51.100.5"), plain),
              "announce route 198.51.100.5/32 next-hop 192.0.2.1 community [65535:666]");
    // IPv6: a /128 with the IPv6 next hop.
    Config both = configFrom("next-hop 192.0.2.1\nnext-hop6 2001:db8:ffff::1\ncommunity 64500:1\n");
    EXPECT_EQ(announceCommand(ip("2001:db8::5"), both),
              "announce route 2001:db8::5/128 next-hop 2001:db8:ffff::1 community [65535:666 "
              "64500:1]");
    EXPECT_EQ(withdrawCommand(ip("2001:db8::5"), both),
              "withdraw route 2001:db8::5/128 next-hop 2001:db8:ffff::1");
    EXPECT_EQ(announceCommand(ip("198.51.100.5"), both),
              "announce route 198.51.100.5/32 next-hop 192.0.2.1 community [65535:666 64500:1]");
    EXPECT_EQ(announceCommand(ip("2001:db8::5"), configFrom("next-hop6 self\n")),
              "announce route 2001:db8::5/128 next-hop self community [65535:666]");
    // Without next-hop6 a blackhole of an earlier configuration is withdrawn
    // by its prefix alone.
    EXPECT_EQ(withdrawCommand(ip("2001:db8::5"), plain), "withdraw route 2001:db8::5/128");
}

// With protocol 0 the match has no protocol term, so the rule covers every protocol between the
// two hosts.
TEST(ExaBgp, FlowRules) {
    FlowRule rule{ip("198.51.100.9"), ip("10.1.0.1"), 17};
    EXPECT_EQ(announceRuleCommand(rule),
              "announce flow route { match { source 10.1.0.1/32; destination 198.51.100.9/32; "
              "protocol 17; } then { discard; } }");
    EXPECT_EQ(withdrawRuleCommand({ip("198.51.100.9"), ip("10.1.0.1"), 0}),
              "withdraw flow route { match { source 10.1.0.1/32; destination 198.51.100.9/32; } }");
    struct Case {
        const char* line;
        std::optional<FlowRule> rule;
    };
    // ExaBGP's flow listing is read back into a FlowRule. A protocol name becomes its number, no
    // protocol gives 0, and a destination that is not a host or a match on a port is not a rule of
    // this program.
    const Case cases[] = {
        {"neighbor 192.0.2.2 ipv4 flow flow destination-ipv4 198.51.100.9/32 source-ipv4 "
         "10.1.0.1/32 "
         "protocol =udp",
         rule},
        {"neighbor 192.0.2.2 ipv4 flow flow destination-ipv4 198.51.100.9/32 source-ipv4 "
         "10.1.0.1/32 "
         "protocol =gre",
         FlowRule{ip("198.51.100.9"), ip("10.1.0.1"), 47}},
        {"neighbor 192.0.2.2 ipv4 flow flow destination-ipv4 198.51.100.9/32 source-ipv4 "
         "10.1.0.1/32",
         FlowRule{ip("198.51.100.9"), ip("10.1.0.1"), 0}},
        {"neighbor 192.0.2.2 ipv4 flow flow destination-ipv4 198.51.100.0/24 source-ipv4 "
         "10.1.0.1/32",
         std::nullopt},
        {"neighbor 192.0.2.2 ipv4 flow flow destination-ipv4 198.51.100.9/32 destination-port =80",
         std::nullopt},
    };
    for (const Case& c : cases) {
        ApiLine parsed = parseApiLine(c.line);
        if (!c.rule) {
            EXPECT_EQ(parsed.kind, ApiLineKind::other) << c.line;
            continue;
        }
        EXPECT_EQ(parsed.kind, ApiLineKind::flowRoute) << c.line;
        // Equality is checked as neither rule ordering before the other, which needs only the
        // operator< that the std::map keys already use.
        EXPECT_FALSE(parsed.rule < *c.rule || *c.rule < parsed.rule) << c.line;
        EXPECT_EQ(parsed.peer, "192.0.2.2") << c.line;
    }
}

// The answers to commands, the session events with their peer, and the listed host routes are told
// apart. A listed route counts only when its family matches its prefix and its length is a full
// host.
TEST(ExaBgp, AnswersAndEvents) {
    struct Case {
        const char* name;
        const char* line;
        ApiLineKind kind;
        const char* peer;
        const char* destination;
    };
    const Case cases[] = {
        {"done", "done", ApiLineKind::done, "", nullptr},
        {"error", "error\n", ApiLineKind::error, "", nullptr},
        {"up", "neighbor 10.99.0.2 up", ApiLineKind::sessionUp, "10.99.0.2", nullptr},
        {"down", "neighbor 10.99.0.2 down - peer reset", ApiLineKind::sessionDown, "10.99.0.2",
         nullptr},
        {"connected", "neighbor 10.99.0.2 connected", ApiLineKind::other, "", nullptr},
        {"route", "neighbor 10.99.0.2 ipv4 unicast 198.51.100.5/32 next-hop self",
         ApiLineKind::route, "10.99.0.2", "198.51.100.5"},
        {"route_extensive",
         "neighbor 10.99.0.2 local-ip 10.99.0.1 local-as 64500 peer-as 64501 router-id 10.99.0.1 "
         "family-allowed in-open ipv4 unicast 198.51.100.6/32 next-hop self community blackhole",
         ApiLineKind::route, "10.99.0.2", "198.51.100.6"},
        {"not_a_host", "neighbor 10.99.0.2 ipv4 unicast 198.51.100.0/24 next-hop self",
         ApiLineKind::other, "", nullptr},
        {"ipv6_route", "neighbor 10.99.0.2 ipv6 unicast 2001:db8::1/128 next-hop 2001:db8:ffff::1",
         ApiLineKind::route, "10.99.0.2", "2001:db8::1"},
        {"ipv6_route_long_form",
         "neighbor 2001:db8:ffff::2 ipv6 unicast 2001:0db8:0:0:0:0:0:1/128 next-hop self",
         ApiLineKind::route, "2001:db8:ffff::2", "2001:db8::1"},
        {"ipv6_not_a_host", "neighbor 10.99.0.2 ipv6 unicast 2001:db8::/64 next-hop self",
         ApiLineKind::other, "", nullptr},
        {"ipv6_family_ipv4_prefix", "neighbor 10.99.0.2 ipv6 unicast 198.51.100.5/32 next-hop self",
         ApiLineKind::other, "", nullptr},
        {"ipv4_family_ipv6_prefix", "neighbor 10.99.0.2 ipv4 unicast 2001:db8::1/128 next-hop self",
         ApiLineKind::other, "", nullptr},
        {"other_family", "neighbor 10.99.0.2 ipv6 flow flow destination-ipv6 2001:db8::1/128",
         ApiLineKind::other, "", nullptr},
        {"noise", "shutdown", ApiLineKind::other, "", nullptr},
    };
    for (const Case& c : cases) {
        ApiLine parsed = parseApiLine(c.line);
        EXPECT_EQ(parsed.kind, c.kind) << c.name;
        EXPECT_EQ(parsed.peer, c.peer) << c.name;
        // Only cases that name a destination compare it. An IPv6 destination in long form must
        // parse to the same Address as the compressed one.
        if (c.destination) {
            EXPECT_EQ(parsed.destination, ip(c.destination)) << c.name;
        }
    }
}
