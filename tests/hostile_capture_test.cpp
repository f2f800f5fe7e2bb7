// Hostile and damaged capture files through the real surgewatch-replay: a
// capture file is input from whoever made it. Whatever it holds, the replay
// either replays it (status 0), or replays what comes before the damage and
// names the damage (status 1), or refuses it at start-up (status 255); it
// never crashes, never writes to standard error (where the sanitizer build
// reports) and never hangs (each run is killed by an alarm after 20 s).
//
// pcap files are written with libpcap's dumper, then damaged byte by byte
// where the damage is one that the dumper cannot write; pcapng files are
// written block by block (captures.h).
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "captures.h"
#include "frames.h"
#include "replay_run.h"
#include "support.h"

namespace {

using captures::pcapFile;
using captures::pcapngFile;
using captures::PcapngFormat;
using captures::Record;
using frames::Bytes;

constexpr size_t kFileHeader = 24;
constexpr size_t kRecordHeader = 16;
constexpr int64_t kT = 1000000000;

// An Ethernet frame with a TCP SYN from 192.0.2.7:555 to 198.51.100.<host>:80.
Bytes synFrame(uint8_t host = 5) {
    frames::Ip ip;
    ip.dst = {198, 51, 100, host};
    return frames::frame(frames::linkHeader(DLT_EN10MB), ip, frames::tcp(555, 80, 0x02));
}

void put32(Bytes& file, size_t at, uint32_t value) { std::memcpy(&file[at], &value, 4); }

// Offset of the header of record `index` (0-based) in a pcap file.
size_t recordAt(const Bytes& file, size_t index) {
    size_t at = kFileHeader;
    for (size_t i = 0; i < index; ++i) {
        uint32_t caplen;
        std::memcpy(&caplen, &file[at + 8], 4);
        at += kRecordHeader + caplen;
    }
    return at;
}

// The output after the four start-up lines, or from the failing one on.
std::string afterStartup(const std::string& out) {
    const std::string marker = "Detecting IP layer offset in bytes... ";
    const size_t at = out.find(marker);
    if (at == std::string::npos) return out;
    const size_t end = out.find('\n', at);
    return end == std::string::npos ? "" : out.substr(end + 1);
}

// pcapng files whose last block lies about its length, or its packet's.
PcapngFormat lastBlockClaims(uint32_t length) {
    PcapngFormat format;
    format.lastBlockLength = length;
    return format;
}
PcapngFormat lastPacketClaims(uint32_t caplen) {
    PcapngFormat format;
    format.lastCaplen = caplen;
    return format;
}
PcapngFormat withoutInterface() {
    PcapngFormat format;
    format.interface = false;
    return format;
}

// ------------------------------------------------------------ named cases

struct HostileCase {
    std::string name;
    Bytes (*file)();
    std::string filter;
    int status;
    // What follows the start-up lines; '*' stands for any text within a
    // line, FILE for the file's path, N for source line numbers, D for a
    // duration.
    std::string tail;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

Bytes twoSyns() { return pcapFile({{kT, synFrame()}, {kT + 1, synFrame()}}); }

std::vector<HostileCase> hostileCases() {
    return {
        // A record of no bytes at all: moves the clock, decodes nothing.
        {"zero_length_frame",
         [] {
             return pcapFile({{kT, {}}, {kT, synFrame()}});
         },
         "", 0, "Replayed 2 packets\n"},
        {"nothing_captured_of_a_long_frame",
         [] {
             return pcapFile({Record{kT, {}, 1500}, {kT, synFrame()}});
         },
         "", 0, "Replayed 2 packets\n"},
        // 10 seconds of clock carried by frames too short to decode: the
        // flow sweep still runs, on an empty table.
        {"only_frames_too_short_to_decode",
         [] {
             return pcapFile(
                 {{kT, Bytes(14, 0)}, {kT + 5, Bytes(33, 0x45)}, {kT + 10, Bytes(1, 0)}});
         },
         "", 0, "Flow cleanup took D seconds (0 -> 0)\nReplayed 3 packets\n"},
        // The second record claims 4 GiB, far beyond any snapshot length.
        {"record_claims_4_gib",
         [] {
             Bytes f = twoSyns();
             put32(f, recordAt(f, 1) + 8, 0xFFFFFFFF);
             return f;
         },
         "", 1,
         "SOURCE N Cannot read capture file FILE after 1 packets: invalid packet capture length "
         "4294967295*\n"},
        // Claims the largest length libpcap accepts, then the file ends.
        {"record_claims_256_kib_then_ends",
         [] {
             Bytes f = twoSyns();
             put32(f, recordAt(f, 1) + 8, 262144);
             return f;
         },
         "", 1, "SOURCE N Cannot read capture file FILE after 1 packets: truncated*\n"},
        {"record_longer_than_the_snapshot_length",
         [] {
             Bytes big = synFrame();
             big.resize(300, 0xAB);
             return pcapFile({{kT, big}, {kT, synFrame()}}, {DLT_EN10MB, 68});
         },
         "", 0, "Replayed 2 packets\n"},
        {"captured_more_than_the_wire_length",
         [] {
             return pcapFile({Record{kT, synFrame(), 20}, {kT, synFrame()}});
         },
         "", 0, "Replayed 2 packets\n"},
        {"snapshot_length_0_in_file_header",
         [] {
             Bytes f = twoSyns();
             put32(f, 16, 0);
             return f;
         },
         "", 0, "Replayed 2 packets\n"},
        {"snapshot_length_4_gib_in_file_header",
         [] {
             Bytes f = twoSyns();
             put32(f, 16, 0xFFFFFFFF);
             return f;
         },
         "", 0, "Replayed 2 packets\n"},
        {"unknown_link_type",
         [] {
             return pcapFile({{kT, synFrame()}}, {147});
         },
         "", 255, "SOURCE N Unknown link type DLT_(unnamed) / 147; supported: *\n"},
        // Token Ring: 22 bytes of link header in front of frames that end
        // before, inside and just after the IPv4 header.
        {"link_header_longer_than_the_frames",
         [] {
             return pcapFile({{kT, Bytes(21, 1)}, {kT, Bytes(41, 1)}, {kT, Bytes(42, 1)}},
                             {DLT_IEEE802});
         },
         "", 0, "Replayed 3 packets\n"},
        // Seconds 0 and 0xFFFFFFFF, the extremes of the record's unsigned
        // field, and back: the clock jumps back to 1970, then forward to
        // 2106, where both sweeps come due (the one flow was seen there, so
        // it stays), and back again.
        {"timestamps_at_both_extremes",
         [] {
             return pcapFile(
                 {{kT, synFrame()}, {0, synFrame()}, {0xFFFFFFFF, synFrame()}, {0, synFrame(6)}});
         },
         "", 0,
         "Flow cleanup took D seconds (1 -> 1)\nHost cleanup took D seconds (1 -> 1)\n"
         "Replayed 4 packets\n"},
        {"garbage_after_the_file_header",
         [] {
             Bytes f = pcapFile({});
             std::mt19937 random(11);
             for (int i = 0; i < 4000; ++i) f.push_back(uint8_t(random()));
             return f;
         },
         "", 1, "SOURCE N Cannot read capture file FILE after 0 packets: *\n"},
        {"garbage_from_the_first_byte",
         [] {
             Bytes f;
             std::mt19937 random(12);
             for (int i = 0; i < 4000; ++i) f.push_back(uint8_t(random()));
             return f;
         },
         "", 255, "Opening file FILE... \nSOURCE N Cannot open capture file FILE: *\n"},
        {"pcapng_block_claims_2_gib",
         [] {
             return pcapngFile({{kT, synFrame()}, {kT, synFrame()}}, lastBlockClaims(0x7FFFFFF0));
         },
         "", 1,
         "SOURCE N Cannot read capture file FILE after 1 packets: pcapng block size "
         "2147483632 > maximum*\n"},
        {"pcapng_packet_claims_4_gib",
         [] {
             return pcapngFile({{kT, synFrame()}, {kT, synFrame()}}, lastPacketClaims(0xFFFFFF00));
         },
         "", 1,
         "SOURCE N Cannot read capture file FILE after 1 packets: invalid packet capture "
         "length*\n"},
        {"pcapng_without_interface",
         [] {
             return pcapngFile({{kT, synFrame()}}, withoutInterface());
         },
         "", 255, "Opening file FILE... \nSOURCE N Cannot open capture file FILE: *\n"},
        {"pcapng_unknown_link_type",
         [] {
             return pcapngFile({{kT, synFrame()}}, PcapngFormat{147});
         },
         "", 255, "SOURCE N Unknown link type DLT_(unnamed) / 147; supported: *\n"},
        {"file_header_only", [] { return pcapFile({}); }, "", 0, "Replayed 0 packets\n"},
        {"cut_inside_the_file_header",
         [] {
             Bytes f = pcapFile({});
             f.resize(20);
             return f;
         },
         "", 255, "Opening file FILE... \nSOURCE N Cannot open capture file FILE: *\n"},
    };
}

class HostileCapture : public CasesInTempDir<HostileCase> {};

TEST_P(HostileCapture, ClearErrorOrCorrectReplay) {
    const HostileCase& c = GetParam();
    const std::string path = dir_.file("hostile.pcap");
    writeFile(path, c.file());
    const ReplayOutcome r = runReplay(dir_, {path, c.filter});
    ASSERT_EQ(r.signal, 0) << "killed by signal " << r.signal
                           << (r.signal == SIGALRM ? " (hung)" : "") << "\n"
                           << r.err;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(matches(replaceAll(c.tail, "FILE", path), afterStartup(r.out))) << "output:\n"
                                                                                << r.out;
}

INSTANTIATE_TEST_SUITE_P(Replay, HostileCapture, testing::ValuesIn(hostileCases()), CaseName());

// ------------------------------------------------------- random damage

// Damages the good capture `good` in 24 ways drawn from `seed`: bytes
// overwritten, the file cut, bytes inserted and, with `extremeFields`, a
// 4-byte field set to an extreme. Each, replayed with `filter`, must replay
// whole or up to the damage, then say so; nothing else.
void replayDamaged(const Bytes& good, uint32_t seed, const char* filter, bool extremeFields) {
    std::mt19937 random(seed);
    auto below = [&](size_t n) { return size_t(random() % n); };
    const uint32_t extremes[] = {0, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 68, 262144, 262145};
    const int kinds = extremeFields ? 4 : 3;
    TempDir dir;
    const std::string path = dir.file("damaged.pcap");
    for (int variant = 0; variant < 24; ++variant) {
        Bytes file = good;
        switch (variant % kinds) {
            case 0:
                for (size_t n = 1 + below(20); n > 0; --n)
                    file[kFileHeader + below(file.size() - kFileHeader)] = uint8_t(random());
                break;
            case 1: file.resize(below(file.size())); break;
            case 2: {
                const size_t at = kFileHeader + below(file.size() - kFileHeader);
                Bytes inserted(1 + below(40));
                for (uint8_t& b : inserted) b = uint8_t(random());
                file.insert(file.begin() + long(at), inserted.begin(), inserted.end());
                break;
            }
            default:
                put32(file, below(file.size() - 4), extremes[below(std::size(extremes))]);
                break;
        }
        writeFile(path, file);
        const ReplayOutcome r = runReplay(dir, {path, filter});
        SCOPED_TRACE("variant " + std::to_string(variant) + "\n" + r.out);
        ASSERT_EQ(r.signal, 0) << "killed by signal " << r.signal;
        EXPECT_EQ(r.err, "");
        if (r.status == 0) {
            EXPECT_NE(r.out.find("Replayed "), std::string::npos);
        } else if (r.status == 1) {
            EXPECT_NE(r.out.find("Cannot read capture file " + path + " after "),
                      std::string::npos);
        } else {
            EXPECT_EQ(r.status, 255);  // only a damaged file header refuses the file
            EXPECT_NE(r.out.find("Cannot open capture file"), std::string::npos);
        }
    }
}

// A good capture of 200 frames (TCP, UDP, ICMP, GRE towards seven hosts over
// 20 seconds), damaged in 24 seeded ways: bytes overwritten, the file cut,
// bytes inserted, a 4-byte field set to an extreme. Each must replay whole
// or up to the damage, then say so; nothing else.
TEST(HostileCaptureRandomDamage, ReplaysOrReportsNeverCrashesOrHangs) {
    std::vector<Record> records;
    for (int i = 0; i < 200; ++i) {
        Bytes frame = synFrame(uint8_t(i % 7));
        const uint8_t protocols[] = {6, 17, 1, 47};
        frame[14 + 9] = protocols[i % 4];
        records.push_back({kT + i / 10, frame});
    }
    replayDamaged(pcapFile(records), 2024, "", true);
}

// ------------------------------------------------- IPv6 behind every link

// The IPv6 frames of a capture from a hostile source, behind each link
// type the replay reads, through the whole replay (file, filter, decoder,
// tables, sweeps) with a filter that admits IPv6: a UDP datagram
// 2001:db8::7:555 -> 2001:db8::5:53 behind hop-by-hop and destination
// options headers, cut at every length from nothing to all of it; a first
// fragment; a chain of ten headers, past the decoder's bound; payload
// lengths of 0 and 65535 that the frame does not have. All at one second,
// then the whole datagram 10 s later brings the flow sweep due. A frame
// cut before its 40 fixed bytes counts nowhere; the others make three
// flows, by the ports captured: none (a fragment, the long chain and the
// datagrams cut before the source port), the source port alone, both.
struct Link6Case {
    const char* name;
    int linkType;
    Bytes link;  // in front of the IPv6 header
};
void PrintTo(const Link6Case& c, std::ostream* os) { *os << c.name; }

class HostileIpv6Capture : public CasesInTempDir<Link6Case> {};

TEST_P(HostileIpv6Capture, EveryCutReplaysAndCountsWhatWasCaptured) {
    const Link6Case& c = GetParam();
    frames::Ip6 ip;
    auto packet = [&](const std::vector<frames::Extension>& chain, uint8_t protocol,
                      const Bytes& transport, std::optional<uint16_t> payloadLength = {}) {
        frames::Ip6 header = ip;
        header.payloadLength = payloadLength;
        return frames::frame6(c.link, header, chain, protocol, transport);
    };
    const Bytes datagram =
        packet({frames::options(IPPROTO_HOPOPTS), frames::options(IPPROTO_DSTOPTS, 16)},
               IPPROTO_UDP, frames::udp(555, 53));
    std::vector<Record> records;
    for (size_t cut = 0; cut <= datagram.size(); ++cut)
        records.push_back(
            {kT, Bytes(datagram.begin(), datagram.begin() + long(cut)), uint32_t(datagram.size())});
    records.push_back(
        {kT, packet({frames::fragmentHeader(0, true)}, IPPROTO_UDP, frames::udp(555, 53))});
    records.push_back(
        {kT, packet(std::vector<frames::Extension>(10, frames::options(IPPROTO_DSTOPTS)),
                    IPPROTO_UDP, frames::udp(555, 53))});
    records.push_back({kT, packet({}, IPPROTO_UDP, frames::udp(555, 53), 0)});
    records.push_back({kT, packet({}, IPPROTO_UDP, frames::udp(555, 53), 0xFFFF)});
    records.push_back({kT + 10, datagram});
    const std::string path = dir_.file("ipv6.pcap");
    writeFile(path, pcapFile(records, {c.linkType}));

    const ReplayOutcome r = runReplay(dir_, {path, ""});
    ASSERT_EQ(r.signal, 0) << "killed by signal " << r.signal << "\n" << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(afterStartup(r.out),
              "Flow cleanup took D seconds (0 -> 0)\n"
              "IPv6 flow cleanup took D seconds (3 -> 3)\n"
              "Replayed " +
                  std::to_string(records.size()) + " packets\n");
    // Through the filters of each family: `ip6` admits what libpcap's
    // reading of the link header says is IPv6 (in a file, not the tagged
    // frames), `ip` none of them.
    const ReplayOutcome ipv6 = runReplay(dir_, {path, "ip6"});
    ASSERT_EQ(ipv6.signal, 0) << "killed by signal " << ipv6.signal << "\n" << ipv6.err;
    EXPECT_EQ(ipv6.status, 0);
    EXPECT_EQ(ipv6.err, "");
    const size_t summary = ipv6.out.rfind("\nReplayed ");
    ASSERT_NE(summary, std::string::npos) << ipv6.out;
    EXPECT_TRUE(matches("\nReplayed * packets\n", ipv6.out.substr(summary))) << ipv6.out;
    const ReplayOutcome ipv4 = runReplay(dir_, {path, "ip"});
    EXPECT_EQ(ipv4.status, 0);
    EXPECT_EQ(afterStartup(ipv4.out), "Replayed 0 packets\n");
}

INSTANTIATE_TEST_SUITE_P(
    Replay, HostileIpv6Capture,
    testing::Values(
        Link6Case{"ethernet", DLT_EN10MB, frames::linkHeader(DLT_EN10MB, 0x86DD)},
        Link6Case{"ethernet_two_tags", DLT_EN10MB,
                  frames::taggedEthernet({{0x88A8, 200}, {0x8100, 100}}, 0x86DD)},
        Link6Case{"linux_cooked", DLT_LINUX_SLL, frames::linkHeader(DLT_LINUX_SLL, 0x86DD)},
        Link6Case{"linux_cooked_v2", DLT_LINUX_SLL2, frames::linkHeader(DLT_LINUX_SLL2, 0x86DD)},
        Link6Case{"null", DLT_NULL, frames::linkHeader(DLT_NULL, 0x86DD)},
        Link6Case{"null_linux_family_big_endian", DLT_NULL, Bytes{0, 0, 0, 10}},
        Link6Case{"loop", DLT_LOOP, frames::linkHeader(DLT_LOOP, 0x86DD)},
        Link6Case{"ppp", DLT_PPP, frames::linkHeader(DLT_PPP, 0x86DD)},
        Link6Case{"fddi", DLT_FDDI, frames::linkHeader(DLT_FDDI, 0x86DD)},
        Link6Case{"token_ring", DLT_IEEE802, frames::linkHeader(DLT_IEEE802, 0x86DD)},
        Link6Case{"raw_ip", DLT_RAW, {}},
        Link6Case{"slip", DLT_SLIP, frames::linkHeader(DLT_SLIP)}),
    CaseName());

// The random damage above, to a capture of IPv4 and IPv6 frames taking
// turns (TCP, UDP, ICMPv6 and fragments behind extension headers, towards
// seven hosts of each family), replayed with `ip or ip6`.
TEST(HostileCaptureRandomDamage, MixedFamiliesReplayOrReportNeverCrashOrHang) {
    std::vector<Record> records;
    for (int i = 0; i < 200; ++i) {
        if (i % 2 == 0) {
            records.push_back({kT + i / 10, synFrame(uint8_t(i % 7))});
            continue;
        }
        frames::Ip6 ip;
        ip.dst[15] = uint8_t(i % 7);
        std::vector<frames::Extension> chain;
        if (i % 3 == 0) chain.push_back(frames::options(IPPROTO_HOPOPTS));
        if (i % 5 == 0) chain.push_back(frames::fragmentHeader(uint16_t(i % 4), i % 3 == 1));
        const uint8_t protocols[] = {IPPROTO_TCP, IPPROTO_UDP, IPPROTO_ICMPV6};
        const uint8_t protocol = protocols[i % 3];
        const Bytes transport = protocol == IPPROTO_TCP   ? frames::tcp(555, 80, 0x02)
                                : protocol == IPPROTO_UDP ? frames::udp(555, 53)
                                                          : frames::icmp6(128, 0);
        records.push_back({kT + i / 10, frames::frame6(frames::linkHeader(DLT_EN10MB, 0x86DD), ip,
                                                       chain, protocol, transport)});
    }
    replayDamaged(pcapFile(records), 2026, "ip or ip6", false);
}

}  // namespace
