// The IPv6 decoder, fed with frames built here: the observation of each
// frame behind every link type, through every kind of extension-header
// chain, and cut at every byte; the IPv4 decoder answers nothing for any of
// them.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "frames.h"
#include "support.h"

namespace {

using frames::Addr6;
using frames::authentication;
using frames::Bytes;
using frames::decode;
using frames::decode6;
using frames::Extension;
using frames::fieldBytes;
using frames::fragmentHeader;
using frames::frame6;
using frames::icmp6;
using frames::Ip6;
using frames::kCooked;
using frames::kEthernet;
using frames::kRawIp;
using frames::kWholeFrame;
using frames::linkHeader;
using frames::options;
using frames::Tag;
using frames::taggedEthernet;
using frames::tcp;
using frames::udp;

using Pair = std::array<uint8_t, 2>;

// Every byte of the two addresses differs, so that an address read one
// byte off, or the two swapped, shows.
const Addr6 kSrc{0x20, 0x01, 0x0D, 0xB8, 0x11, 0x22, 0x33, 0x44,
                 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0x07};
const Addr6 kDst{0x20, 0x02, 0x0E, 0xB9, 0xCC, 0xDD, 0xEE, 0xFF,
                 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x05};

Ip6 ip6() {
    Ip6 ip;
    ip.src = kSrc;
    ip.dst = kDst;
    return ip;
}

const Bytes kEthernet6 = linkHeader(DLT_EN10MB, 0x86DD);

// An Ethernet frame of `protocol` carrying `transport` behind `chain`.
Bytes over(const std::vector<Extension>& chain, uint8_t protocol, const Bytes& transport) {
    return frame6(kEthernet6, ip6(), chain, protocol, transport);
}
// The TCP SYN+ACK 555 -> 80 most cases carry: 20 bytes of TCP.
Bytes synAck(const std::vector<Extension>& chain = {}) {
    return over(chain, IPPROTO_TCP, tcp(555, 80, 0x12));
}

// What the observation of a decoded frame should hold.
struct Expected {
    Pair srcPort;  // the field's two bytes as they lie in the record
    Pair dstPort;
    uint8_t tcpFlags;
    uint8_t protocol;
    uint8_t tos;
    uint32_t length;
    Addr6 src = kSrc;
    Addr6 dst = kDst;
};

const Pair kZero{0, 0};
const Pair kPort555{0x02, 0x2B};
const Pair kPort80{0x00, 0x50};

// The SYN+ACK with `chainBytes` of extension headers in front of it.
Expected synAckSeen(uint32_t chainBytes = 0) {
    return {kPort555, kPort80, 0x12, IPPROTO_TCP, 0, 40 + chainBytes + 20};
}
// The same frame when the chain gives no transport header: protocol 0.
Expected noTransport(uint32_t payloadBytes) { return {kZero, kZero, 0, 0, 0, 40 + payloadBytes}; }

struct DecodeCase {
    std::string name;
    Bytes frame;
    uint32_t caplen;  // kWholeFrame: all of it
    LinkLayer link;
    bool observed;  // false: no observation
    Expected expected;
    bool ipv4Decodes = false;  // the frame is IPv4 to the IPv4 decoder
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// clang-format off
std::vector<DecodeCase> transportCases() {
    std::vector<DecodeCase> cases;
    cases.push_back({"tcp_syn_ack", synAck(), kWholeFrame, kEthernet, true, synAckSeen()});
    cases.push_back({"udp", over({}, IPPROTO_UDP, udp(53, 5353)), kWholeFrame, kEthernet, true,
                     {{0x00, 0x35}, {0x14, 0xE9}, 0, IPPROTO_UDP, 0, 48}});
    // The payload byte where TCP keeps its flags is not a flags byte in UDP.
    cases.push_back({"udp_has_no_flags", over({}, IPPROTO_UDP, udp(53, 5353, Bytes(8, 0xFF))),
                     kWholeFrame, kEthernet, true, {{0x00, 0x35}, {0x14, 0xE9}, 0, IPPROTO_UDP, 0, 56}});
    cases.push_back({"icmp6_echo_request", over({}, IPPROTO_ICMPV6, icmp6(128, 0)), kWholeFrame,
                     kEthernet, true, {{128, 0}, kZero, 0, IPPROTO_ICMPV6, 0, 48}});
    // Destination unreachable, address unreachable: the code is a number.
    cases.push_back({"icmp6_code_into_dst_port", over({}, IPPROTO_ICMPV6, icmp6(1, 3)),
                     kWholeFrame, kEthernet, true, {{1, 0}, {3, 0}, 0, IPPROTO_ICMPV6, 0, 48}});
    // ICMP for IPv4 inside IPv6 is not ICMPv6: no type, no code.
    cases.push_back({"icmp4_number_is_other", over({}, IPPROTO_ICMP, icmp6(8, 0)), kWholeFrame,
                     kEthernet, true, noTransport(8)});
    cases.push_back({"gre_other_protocol", over({}, 47, Bytes{0x20, 0, 0x08, 0, 1, 2, 3, 4}),
                     kWholeFrame, kEthernet, true, noTransport(8)});
    cases.push_back({"ipv4_in_ipv6_other_protocol", over({}, IPPROTO_IPIP, Bytes(20, 0x45)),
                     kWholeFrame, kEthernet, true, noTransport(20)});
    // Expedited forwarding (DSCP 46) with every flow-label bit set: the
    // traffic class straddles the first two bytes, and nothing of the
    // version or the label leaks into it.
    cases.push_back({"traffic_class_expedited", [] {
                         Ip6 ip = ip6();
                         ip.trafficClass = 0xB8;
                         ip.flowLabel = 0xFFFFF;
                         return frame6(kEthernet6, ip, {}, IPPROTO_TCP, tcp(555, 80, 0x12));
                     }(),
                     kWholeFrame, kEthernet, true, {kPort555, kPort80, 0x12, IPPROTO_TCP, 0xB8, 60}});
    cases.push_back({"traffic_class_all_ones", [] {
                         Ip6 ip = ip6();
                         ip.trafficClass = 0xFF;
                         return frame6(kEthernet6, ip, {}, IPPROTO_TCP, tcp(555, 80, 0x12));
                     }(),
                     kWholeFrame, kEthernet, true, {kPort555, kPort80, 0x12, IPPROTO_TCP, 0xFF, 60}});
    // The length is the header's payload length plus 40, whatever was
    // captured: a 1500-byte datagram cut at 68 bytes.
    cases.push_back({"payload_length_1460_with_68_captured", [] {
                         Ip6 ip = ip6();
                         ip.payloadLength = 1460;
                         return frame6(kEthernet6, ip, {}, IPPROTO_TCP, tcp(555, 80, 0x18));
                     }(),
                     68, kEthernet, true, {kPort555, kPort80, 0x18, IPPROTO_TCP, 0, 1500}});
    cases.push_back({"payload_length_65535", [] {
                         Ip6 ip = ip6();
                         ip.payloadLength = 65535;
                         return frame6(kEthernet6, ip, {}, IPPROTO_UDP, udp(1, 2));
                     }(),
                     kWholeFrame, kEthernet, true, {{0, 1}, {0, 2}, 0, IPPROTO_UDP, 0, 65575}});
    // A jumbogram says 0 and keeps its length in a hop-by-hop option: it
    // counts as its header.
    cases.push_back({"jumbogram_counts_its_header", [] {
                         Ip6 ip = ip6();
                         ip.payloadLength = 0;
                         return frame6(kEthernet6, ip, {options(IPPROTO_HOPOPTS)}, IPPROTO_UDP,
                                       udp(1, 2));
                     }(),
                     kWholeFrame, kEthernet, true, {{0, 1}, {0, 2}, 0, IPPROTO_UDP, 0, 40}});
    // A type that says IPv6 over a header of another version is damage.
    for (const uint8_t version : {0, 4, 5, 7, 15}) {
        Ip6 ip = ip6();
        ip.version = version;
        cases.push_back({"version_" + std::to_string(version) + "_not_decoded",
                         frame6(kEthernet6, ip, {}, IPPROTO_TCP, tcp(555, 80, 0x12)), kWholeFrame,
                         kEthernet, false, {}});
    }
    // A whole IPv4 frame behind Ethernet: the IPv4 decoder's, not this one's.
    cases.push_back({"ipv4_frame_not_decoded", frames::frame(14, frames::Ip{}, tcp(555, 80, 0x12)),
                     kWholeFrame, kEthernet, false, {}, true});
    return cases;
}

std::vector<DecodeCase> chainCases() {
    std::vector<DecodeCase> cases;
    const Extension hopByHop = options(IPPROTO_HOPOPTS);
    const Extension routing = options(IPPROTO_ROUTING, 24);  // type 4, one segment
    const Extension destination = options(IPPROTO_DSTOPTS);
    auto chain = [&](const char* name, std::vector<Extension> headers, uint32_t bytes) {
        cases.push_back({name, synAck(headers), kWholeFrame, kEthernet, true, synAckSeen(bytes)});
    };
    chain("hop_by_hop", {hopByHop}, 8);
    chain("hop_by_hop_16", {options(IPPROTO_HOPOPTS, 16)}, 16);
    chain("routing", {routing}, 24);
    chain("destination_options", {destination}, 8);
    chain("authentication_24", {authentication()}, 24);  // HMAC-SHA1-96
    chain("authentication_32", {authentication(32)}, 32);  // HMAC-SHA-256-128
    chain("authentication_12_no_icv", {authentication(12)}, 12);  // ends off the 8-byte grid
    chain("atomic_fragment", {fragmentHeader(0, false)}, 8);
    chain("atomic_fragment_reserved_bits", {fragmentHeader(0, false, 3)}, 8);
    chain("shim6", {options(140)}, 8);
    chain("host_identity", {options(139, 16)}, 16);
    chain("experimental_253", {options(253)}, 8);
    chain("full_chain", {hopByHop, destination, routing, authentication(), destination}, 72);
    // The largest header the length field allows: 2048 bytes.
    chain("destination_options_2048", {options(IPPROTO_DSTOPTS, 2048)}, 2048);
    chain("eight_headers", std::vector<Extension>(8, destination), 64);
    cases.push_back({"nine_headers_beyond_the_bound", synAck(std::vector<Extension>(9, destination)),
                     kWholeFrame, kEthernet, true, noTransport(72 + 20)});
    cases.push_back({"udp_behind_routing", over({routing}, IPPROTO_UDP, udp(53, 5353)), kWholeFrame,
                     kEthernet, true, {{0x00, 0x35}, {0x14, 0xE9}, 0, IPPROTO_UDP, 0, 72}});
    // Multicast listener report behind the router-alert hop-by-hop option.
    cases.push_back({"icmp6_behind_hop_by_hop", over({hopByHop}, IPPROTO_ICMPV6, icmp6(143, 0)),
                     kWholeFrame, kEthernet, true, {{143, 0}, kZero, 0, IPPROTO_ICMPV6, 0, 56}});

    // Fragments: no transport header to trust, not even in the first one.
    cases.push_back({"first_fragment", synAck({fragmentHeader(0, true)}), kWholeFrame, kEthernet,
                     true, noTransport(28)});
    cases.push_back({"middle_fragment", over({fragmentHeader(185, true)}, IPPROTO_TCP,
                     Bytes(40, 0x77)), kWholeFrame, kEthernet, true, noTransport(48)});
    cases.push_back({"last_fragment", over({fragmentHeader(185, false)}, IPPROTO_TCP,
                     Bytes(40, 0x77)), kWholeFrame, kEthernet, true, noTransport(48)});
    cases.push_back({"fragment_behind_hop_by_hop", synAck({hopByHop, fragmentHeader(0, true)}),
                     kWholeFrame, kEthernet, true, noTransport(36)});
    cases.push_back({"fragment_behind_atomic_fragment",
                     synAck({fragmentHeader(0, false), fragmentHeader(1, false)}), kWholeFrame,
                     kEthernet, true, noTransport(36)});

    // Headers that end the walk.
    cases.push_back({"esp", over({}, IPPROTO_ESP, Bytes(32, 0x5E)), kWholeFrame, kEthernet, true,
                     noTransport(32)});
    cases.push_back({"esp_behind_destination_options", over({destination}, IPPROTO_ESP,
                     Bytes(32, 0x5E)), kWholeFrame, kEthernet, true, noTransport(40)});
    cases.push_back({"no_next_header", over({}, IPPROTO_NONE, {}), kWholeFrame, kEthernet, true,
                     noTransport(0)});
    // Ports behind No Next Header are not ports.
    cases.push_back({"no_next_header_then_bytes", over({}, IPPROTO_NONE, tcp(555, 80, 0x12)),
                     kWholeFrame, kEthernet, true, noTransport(20)});
    cases.push_back({"mobility_binding_update", over({options(135, 16)}, IPPROTO_NONE, {}),
                     kWholeFrame, kEthernet, true, noTransport(16)});
    // A routing header whose length reaches past the frame: the transport
    // header it names was not captured, so its fields read 0.
    cases.push_back({"routing_longer_than_frame", [] {
                         Bytes f = synAck({options(IPPROTO_ROUTING)});
                         f[14 + 40 + 1] = 200;
                         return f;
                     }(),
                     kWholeFrame, kEthernet, true, {kZero, kZero, 0, IPPROTO_TCP, 0, 68}});
    return cases;
}

std::vector<DecodeCase> linkCases() {
    std::vector<DecodeCase> cases;
    auto behind = [](const Bytes& link) {
        return frame6(link, ip6(), {}, IPPROTO_TCP, tcp(555, 80, 0x12));
    };
    const Tag customer{0x8100, 100};
    const Tag service{0x88A8, 200};
    const Tag priority5{0x8100, 0xA064};  // priority 5, VLAN 100
    struct LinkFrame {
        std::string name;
        Bytes link;
        LinkLayer layer;
        bool observed;
    };
    const LinkLayer sll2{20, DLT_LINUX_SLL2};
    const LinkLayer null{4, DLT_NULL};
    const LinkLayer loop{4, DLT_LOOP};
    const Bytes sllTagged = [] {
        Bytes b = linkHeader(DLT_LINUX_SLL, 0x8100);
        b.insert(b.end(), {0x00, 0x64, 0x86, 0xDD});
        return b;
    }();
    const Bytes sll2Tagged = [] {
        Bytes b = linkHeader(DLT_LINUX_SLL2, 0x8100);
        b.insert(b.end(), {0x00, 0x64, 0x86, 0xDD});
        return b;
    }();
    std::vector<LinkFrame> links = {
        {"ethernet", kEthernet6, kEthernet, true},
        {"ethernet_ipv4_type", linkHeader(DLT_EN10MB), kEthernet, false},
        {"ethernet_arp_type", linkHeader(DLT_EN10MB, 0x0806), kEthernet, false},
        {"tagged_8021q", taggedEthernet({customer}, 0x86DD), kEthernet, true},
        {"tagged_8021ad", taggedEthernet({service}, 0x86DD), kEthernet, true},
        // The priority puts 0x6 or more in the tag's first nibble, which
        // is no IPv6 version nibble.
        {"tag_with_priority", taggedEthernet({priority5}, 0x86DD), kEthernet, true},
        {"double_tagged_ad_q", taggedEthernet({service, customer}, 0x86DD), kEthernet, true},
        {"double_tagged_q_q", taggedEthernet({customer, customer}, 0x86DD), kEthernet, true},
        {"double_tagged_over_ipv4_type", taggedEthernet({service, customer}), kEthernet, false},
        {"triple_tagged", taggedEthernet({service, customer, customer}, 0x86DD), kEthernet, false},
        {"cooked", linkHeader(DLT_LINUX_SLL, 0x86DD), kCooked, true},
        {"cooked_ipv4_type", linkHeader(DLT_LINUX_SLL), kCooked, false},
        {"cooked_tagged", sllTagged, kCooked, true},
        {"cooked_v2", linkHeader(DLT_LINUX_SLL2, 0x86DD), sll2, true},
        {"cooked_v2_ipv4_type", linkHeader(DLT_LINUX_SLL2), sll2, false},
        {"cooked_v2_tag_in_payload", sll2Tagged, sll2, true},
        {"null_inet", {2, 0, 0, 0}, null, false},
        {"null_family_23", {23, 0, 0, 0}, null, false},
        {"null_family_10_in_both_halves", {10, 0, 0, 10}, null, false},
        {"loop_inet6_host_order", {24, 0, 0, 0}, loop, false},
        {"loop_inet", {0, 0, 0, 2}, loop, false},
        {"ppp", linkHeader(DLT_PPP, 0x86DD), {4, DLT_PPP}, true},
        {"ppp_ipv4", linkHeader(DLT_PPP), {4, DLT_PPP}, false},
        {"fddi_snap", linkHeader(DLT_FDDI, 0x86DD), {21, DLT_FDDI}, true},
        {"fddi_snap_ipv4", linkHeader(DLT_FDDI), {21, DLT_FDDI}, false},
        {"token_ring_snap", linkHeader(DLT_IEEE802, 0x86DD), {22, DLT_IEEE802}, true},
        {"token_ring_snap_ipv4", linkHeader(DLT_IEEE802), {22, DLT_IEEE802}, false},
        {"raw", {}, kRawIp, true},
        {"slip", linkHeader(DLT_SLIP), {16, DLT_SLIP}, true},
        {"unknown_link_type", {}, {-1, 105}, false},
    };
    // AF_INET6 as Linux, the BSDs' files, FreeBSD and Darwin write it, in
    // the capturing machine's byte order on null links, in network order
    // on loop links.
    for (const uint8_t family : {10, 24, 28, 30}) {
        const std::string f = std::to_string(family);
        links.push_back({"null_inet6_" + f + "_little_endian", {family, 0, 0, 0}, null, true});
        links.push_back({"null_inet6_" + f + "_big_endian", {0, 0, 0, family}, null, true});
        links.push_back({"loop_inet6_" + f, {0, 0, 0, family}, loop, true});
    }
    for (const LinkFrame& l : links)
        cases.push_back({l.name, behind(l.link), kWholeFrame, l.layer, l.observed,
                         l.observed ? synAckSeen() : Expected{}});

    // Raw IP and SLIP: the version nibble alone decides.
    cases.push_back({"raw_ipv4", frames::frame(0, frames::Ip{}, tcp(555, 80, 0x12)), kWholeFrame,
                     kRawIp, false, {}, true});
    for (const uint8_t version : {0, 5, 7}) {
        Ip6 ip = ip6();
        ip.version = version;
        cases.push_back({"raw_version_" + std::to_string(version),
                         frame6({}, ip, {}, IPPROTO_TCP, tcp(555, 80, 0x12)), kWholeFrame, kRawIp,
                         false, {}});
    }
    // 68 bytes of a frame behind two tags: the ports are in, the flags
    // (at 22 + 40 + 13) are not.
    cases.push_back({"double_tagged_68_captured", behind(taggedEthernet({service, customer}, 0x86DD)),
                     68, kEthernet, true, {kPort555, kPort80, 0, IPPROTO_TCP, 0, 60}});
    return cases;
}
// clang-format on

class Decode6 : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode6, OneFrameGivesOneObservation) {
    const DecodeCase& c = GetParam();
    EXPECT_EQ(decode(c.frame, c.caplen, c.link).has_value(), c.ipv4Decodes);
    const std::optional<Flow6Observation> seen = decode6(c.frame, c.caplen, c.link);
    if (!c.observed) {
        EXPECT_FALSE(seen.has_value());
        return;
    }
    ASSERT_TRUE(seen.has_value());
    const Flow6Observation& o = *seen;
    const Expected& e = c.expected;
    EXPECT_EQ(o.srcAddr, e.src);
    EXPECT_EQ(o.dstAddr, e.dst);
    EXPECT_EQ(fieldBytes(o.srcPort), e.srcPort);
    EXPECT_EQ(fieldBytes(o.dstPort), e.dstPort);
    EXPECT_EQ(o.tcpFlags, e.tcpFlags);
    EXPECT_EQ(o.protocol, e.protocol);
    EXPECT_EQ(o.tos, e.tos);
    EXPECT_EQ(o.length, e.length);
}

INSTANTIATE_TEST_SUITE_P(Transport, Decode6, testing::ValuesIn(transportCases()), CaseName());
INSTANTIATE_TEST_SUITE_P(Chains, Decode6, testing::ValuesIn(chainCases()), CaseName());
INSTANTIATE_TEST_SUITE_P(Links, Decode6, testing::ValuesIn(linkCases()), CaseName());

// A frame cut at every length from nothing to all of it, in a buffer of
// exactly that length: no observation before the 40 fixed bytes are in;
// from there on the addresses and the length are the whole frame's, and
// each later field is the whole frame's once every byte it needs is
// captured, 0 before. Byte counts are from the start of the frame.
struct CutCase {
    std::string name;
    Bytes frame;
    LinkLayer link;
    uint32_t headerEnd;      // the fixed header captured
    uint32_t protocolKnown;  // the last next-header field of the chain captured
    uint32_t srcPortEnd;
    uint32_t dstPortEnd;
    uint32_t flagsEnd;
    Expected whole;  // the observation of the whole frame
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

// clang-format off
std::vector<CutCase> cutCases() {
    const Tag customer{0x8100, 100};
    const Tag service{0x88A8, 200};
    return {
        // Tag 12-15, type 16-17, IPv6 18-57, TCP 58-77.
        {"tagged_tcp", frame6(taggedEthernet({customer}, 0x86DD), ip6(), {}, IPPROTO_TCP,
                              tcp(555, 80, 0x12)),
         kEthernet, 58, 58, 60, 62, 72, synAckSeen()},
        // Tags 12-19, IPv6 22-61, hop-by-hop 62-69 (its next header at 62,
        // its length at 63), routing 70-93 (71), TCP 94-113.
        {"double_tagged_tcp_behind_two_headers",
         frame6(taggedEthernet({service, customer}, 0x86DD), ip6(),
                {options(IPPROTO_HOPOPTS), options(IPPROTO_ROUTING, 24)}, IPPROTO_TCP,
                tcp(555, 80, 0x12)),
         kEthernet, 62, 72, 96, 98, 108, synAckSeen(32)},
        // IPv6 0-39, authentication 40-63 (its length at 41), UDP 64-71.
        {"raw_udp_behind_authentication",
         frame6({}, ip6(), {authentication()}, IPPROTO_UDP, udp(53, 5353)),
         kRawIp, 40, 42, 66, 68, 0, {{0x00, 0x35}, {0x14, 0xE9}, 0, IPPROTO_UDP, 0, 72}},
        // Cooked header 0-15, IPv6 16-55, atomic fragment 56-63 (its
        // offset and M at 58-59), ICMPv6 64-71.
        {"cooked_icmp6_behind_atomic_fragment",
         frame6(linkHeader(DLT_LINUX_SLL, 0x86DD), ip6(), {fragmentHeader(0, false)},
                IPPROTO_ICMPV6, icmp6(3, 1)),
         kCooked, 56, 60, 65, 66, 0, {{3, 0}, {1, 0}, 0, IPPROTO_ICMPV6, 0, 56}},
        // Ethernet 0-13, IPv6 14-53, fragment 54-61: protocol 0 throughout.
        {"first_fragment", frame6(kEthernet6, ip6(), {fragmentHeader(0, true)}, IPPROTO_TCP,
                                  tcp(555, 80, 0x12)),
         kEthernet, 54, 0, 0, 0, 0, noTransport(28)},
        // Ethernet 0-13, IPv6 14-53, ESP 54-85.
        {"esp", frame6(kEthernet6, ip6(), {}, IPPROTO_ESP, Bytes(32, 0x5E)), kEthernet, 54, 0, 0,
         0, 0, noTransport(32)},
    };
}
// clang-format on

class Cut6 : public testing::TestWithParam<CutCase> {};

TEST_P(Cut6, EveryLengthReadsOnlyWhatWasCaptured) {
    const CutCase& c = GetParam();
    for (uint32_t caplen = 0; caplen <= c.frame.size(); ++caplen) {
        SCOPED_TRACE("caplen " + std::to_string(caplen));
        EXPECT_FALSE(decode(c.frame, caplen, c.link).has_value());
        const std::optional<Flow6Observation> seen = decode6(c.frame, caplen, c.link);
        if (caplen < c.headerEnd) {
            EXPECT_FALSE(seen.has_value());
            continue;
        }
        ASSERT_TRUE(seen.has_value());
        auto upTo = [&](uint32_t end, auto value) {
            return caplen >= end ? value : decltype(value){};
        };
        EXPECT_EQ(seen->srcAddr, c.whole.src);
        EXPECT_EQ(seen->dstAddr, c.whole.dst);
        EXPECT_EQ(seen->length, c.whole.length);
        EXPECT_EQ(seen->tos, c.whole.tos);
        EXPECT_EQ(seen->protocol, upTo(c.protocolKnown, c.whole.protocol));
        EXPECT_EQ(fieldBytes(seen->srcPort), upTo(c.srcPortEnd, c.whole.srcPort));
        EXPECT_EQ(fieldBytes(seen->dstPort), upTo(c.dstPortEnd, c.whole.dstPort));
        EXPECT_EQ(seen->tcpFlags, upTo(c.flagsEnd, c.whole.tcpFlags));
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, Cut6, testing::ValuesIn(cutCases()), CaseName());

// The link-layer pass both decoders share: where the network header
// starts and the version the link gives it, for the same link header in
// front of an IPv4 and of an IPv6 datagram.
TEST(FindNetworkHeader, SameStartForBothVersions) {
    const Tag customer{0x8100, 100};
    const Tag service{0x88A8, 200};
    struct Link {
        const char* name;
        Bytes ipv4;
        Bytes ipv6;
        LinkLayer layer;
    };
    const std::vector<Link> links = {
        {"ethernet", linkHeader(DLT_EN10MB), kEthernet6, kEthernet},
        {"two_tags", taggedEthernet({service, customer}),
         taggedEthernet({service, customer}, 0x86DD), kEthernet},
        {"null", linkHeader(DLT_NULL), linkHeader(DLT_NULL, 0x86DD), {4, DLT_NULL}},
        {"token_ring", linkHeader(DLT_IEEE802), linkHeader(DLT_IEEE802, 0x86DD), {22, DLT_IEEE802}},
        {"slip", linkHeader(DLT_SLIP), linkHeader(DLT_SLIP), {16, DLT_SLIP}},
    };
    for (const Link& l : links) {
        SCOPED_TRACE(l.name);
        const Bytes four = frames::frame(l.ipv4, frames::Ip{}, tcp(1, 2, 0));
        const Bytes six = frame6(l.ipv6, ip6(), {}, IPPROTO_TCP, tcp(1, 2, 0));
        const NetworkHeader a = findNetworkHeader(four.data(), uint32_t(four.size()), l.layer);
        const NetworkHeader b = findNetworkHeader(six.data(), uint32_t(six.size()), l.layer);
        EXPECT_EQ(a.version, 4);
        EXPECT_EQ(b.version, 6);
        EXPECT_EQ(a.start, int64_t(l.ipv4.size()));
        EXPECT_EQ(b.start, int64_t(l.ipv6.size()));
        // From there each header's own decoder takes over, and needs its
        // fixed bytes.
        const uint32_t fourBytes = uint32_t(four.size() - l.ipv4.size());
        const uint32_t sixBytes = uint32_t(six.size() - l.ipv6.size());
        EXPECT_EQ(decodeIpv4(four.data() + a.start, fourBytes).value_or(FlowObservation{}).srcPort,
                  frames::wire16(1));
        EXPECT_EQ(decodeIpv6(six.data() + b.start, sixBytes).value_or(Flow6Observation{}).dstPort,
                  frames::wire16(2));
        EXPECT_FALSE(decodeIpv4(four.data() + a.start, 19).has_value());
        EXPECT_FALSE(decodeIpv6(six.data() + b.start, 39).has_value());
        EXPECT_FALSE(decodeIpv4(six.data() + b.start, sixBytes).has_value());
        EXPECT_FALSE(decodeIpv6(four.data() + a.start, fourBytes).has_value());
    }
}

}  // namespace
