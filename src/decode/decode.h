// The packet decoder: one captured frame in, one flow observation out. A
// link-layer pass finds the network header and the IP version the link
// header gives it; the IPv4 decoder here (and the IPv6 one, decode6.h)
// reads that header and the first transport bytes in place, never past the
// captured length, and touches no state: the packet clock and the tables
// are the packet work's business (batch.h).
#ifndef SURGEWATCH_DECODE_H
#define SURGEWATCH_DECODE_H

#include <netinet/in.h>
#include <pcap/dlt.h>
#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <optional>

// What one frame tells the flow table, in the order of the FlowRecord
// fields; the packet time, the last value of an observation, is the
// clock's. Addresses hold the four wire bytes. For TCP and UDP the ports
// hold their two wire bytes unchanged (network byte order); for ICMP
// srcPort is the type and dstPort the code, as numbers; otherwise, and for
// every fragment, both are 0, and so are tcpFlags and protocol.
struct FlowObservation {
    uint32_t srcAddr;
    uint32_t dstAddr;
    uint16_t srcPort;
    uint16_t dstPort;
    uint8_t tcpFlags;
    uint8_t protocol;  // 6, 17, 1, or 0 for anything else and fragments
    uint8_t tos;
    uint32_t length;  // the IPv4 total length, host order
};

// The link layer of a capture: its type and the bytes in front of the
// network header (IPv4 or IPv6) of an untagged frame (the base offset start-up prints). Both
// are fixed for the capture's life; the capture loops hand the decoder a
// copy of the one start-up made, so the per-frame cost is a switch on the
// type.
struct LinkLayer {
    int32_t offset;
    int32_t type;  // DLT_*
};

// Where the network header of a frame starts, and which IP version the
// link header says it is: 4, 6, or 0 when the frame carries something else
// or is cut before the field that decides (then `start` means nothing).
// Links without such a field (raw IP, SLIP) leave it to the version nibble.
struct NetworkHeader {
    int64_t start;
    uint8_t version;
};

namespace decode_detail {
inline uint16_t loadBe16(const u_char* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t loadBe32(const u_char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

constexpr uint16_t kTypeIpv4 = 0x0800;
constexpr uint16_t kTypeIpv6 = 0x86DD;
constexpr uint16_t kTypeVlan = 0x8100;  // 802.1Q customer tag
constexpr uint16_t kTypeQinQ = 0x88A8;  // 802.1ad service tag
constexpr unsigned kMostTags = 2;       // service tag, then customer tag
constexpr uint16_t kPppIpv4 = 0x0021;   // PPP protocol numbers
constexpr uint16_t kPppIpv6 = 0x0057;
constexpr uint32_t kAddressFamilyInet = 2;  // AF_INET as the capture wrote it

// AF_INET6 differs between the systems that write null and loop captures:
// 10 (Linux), 24 (the BSDs' capture files), 28 (FreeBSD), 30 (Darwin).
inline bool addressFamilyInet6(uint32_t family) {
    return family == 10 || family == 24 || family == 28 || family == 30;
}

// Where the network header starts behind a link header with an
// EtherType-style field at `typeAt` and the payload at `payloadAt`
// (Ethernet, cooked captures): 0x0800 says IPv4, 0x86DD IPv6; up to two
// 802.1Q / 802.1ad tags are stepped over, each with its inner type in its
// last two bytes. Linux takes the outer tag off the frame before the filter
// runs and libpcap puts it back in front of the type field, so a trunk port
// hands over exactly this. Any other type, or a frame cut before the type
// that decides: version 0.
template <bool kWithIpv6>
inline NetworkHeader afterTypes(const u_char* frame, uint32_t caplen, uint32_t typeAt,
                                uint32_t payloadAt) {
    for (unsigned tags = 0;; ++tags) {
        if (uint64_t(typeAt) + 2 > caplen) return {-1, 0};
        const uint16_t type = loadBe16(frame + typeAt);
        if (type == kTypeIpv4) return {payloadAt, 4};
        if (kWithIpv6 && type == kTypeIpv6) return {payloadAt, 6};
        if ((type != kTypeVlan && type != kTypeQinQ) || tags == kMostTags) return {-1, 0};
        // The tag's control word, then the type of what it carries.
        typeAt = payloadAt + 2;
        payloadAt += 4;
    }
}

// The link-layer pass, written once for both decoders. Without IPv6 (the
// IPv4 decoder's instance, on the per-packet path of every capture) every
// IPv6 test drops out at compile time, and raw IP and SLIP frames are
// handed on as version 4, their version nibble left to the IPv4 decoder.
template <bool kWithIpv6>
inline NetworkHeader networkHeader(const u_char* frame, uint32_t caplen, LinkLayer link) {
    if (link.offset < 0) return {-1, 0};
    const uint32_t offset = uint32_t(link.offset);
    switch (link.type) {
        case DLT_EN10MB:  // destination, source, type
            return afterTypes<kWithIpv6>(frame, caplen, 12, offset);
        case DLT_LINUX_SLL:  // the protocol closes the 16-byte header
            return afterTypes<kWithIpv6>(frame, caplen, 14, offset);
        case DLT_LINUX_SLL2:  // the protocol opens the 20-byte header
            return afterTypes<kWithIpv6>(frame, caplen, 0, offset);
        case DLT_NULL: {  // the address family in the capturing machine's byte order
            if (caplen < 4) return {-1, 0};
            const uint32_t family = loadBe32(frame);
            if (family == kAddressFamilyInet || family == __builtin_bswap32(kAddressFamilyInet))
                return {offset, 4};
            if (kWithIpv6 &&
                (addressFamilyInet6(family) || addressFamilyInet6(__builtin_bswap32(family))))
                return {offset, 6};
            return {-1, 0};
        }
        case DLT_LOOP: {  // the address family in network byte order
            if (caplen < 4) return {-1, 0};
            const uint32_t family = loadBe32(frame);
            if (family == kAddressFamilyInet) return {offset, 4};
            if (kWithIpv6 && addressFamilyInet6(family)) return {offset, 6};
            return {-1, 0};
        }
        case DLT_PPP: {  // address, control, protocol
            if (caplen < 4) return {-1, 0};
            const uint16_t protocol = loadBe16(frame + 2);
            if (protocol == kPppIpv4) return {offset, 4};
            if (kWithIpv6 && protocol == kPppIpv6) return {offset, 6};
            return {-1, 0};
        }
        case DLT_FDDI:     // the SNAP type ends the LLC/SNAP header
        case DLT_IEEE802:  // Token Ring: the same
        {
            if (caplen < offset || offset < 2) return {-1, 0};
            const uint16_t type = loadBe16(frame + offset - 2);
            if (type == kTypeIpv4) return {offset, 4};
            if (kWithIpv6 && type == kTypeIpv6) return {offset, 6};
            return {-1, 0};
        }
        default:  // DLT_RAW, DLT_SLIP: the version nibble, 4 or 6
            if (!kWithIpv6) return {offset, 4};
            if (caplen <= offset) return {-1, 0};
            switch (frame[offset] >> 4) {
                case 4: return {offset, 4};
                case 6: return {offset, 6};
                default: return {-1, 0};
            }
    }
}
}  // namespace decode_detail

// The link-layer pass: where the network header of this frame starts and
// which version the link header gives it. Reads nothing past `caplen`.
inline NetworkHeader findNetworkHeader(const u_char* frame, uint32_t caplen, LinkLayer link) {
    return decode_detail::networkHeader<true>(frame, caplen, link);
}

namespace decode_detail {
// The IPv4 decoder behind the check that the 20 fixed bytes were captured
// (`captured` is at least 20): decodeIpv4 and decodeFrame each make that
// check their own way.
inline std::optional<FlowObservation> ipv4Observation(const u_char* ip, uint32_t captured) {
    // A link type that says IPv4 over a header of another version is
    // damage, and counts nowhere.
    if ((ip[0] >> 4) != 4) return std::nullopt;

    FlowObservation o;
    o.tos = ip[1];
    o.length = loadBe16(ip + 2);
    memcpy(&o.srcAddr, ip + 12, 4);
    memcpy(&o.dstAddr, ip + 16, 4);
    o.srcPort = 0;
    o.dstPort = 0;
    o.tcpFlags = 0;
    o.protocol = 0;

    // More-fragments or a fragment offset: no transport header to trust, not
    // even in the first fragment.
    const bool fragment = (loadBe16(ip + 6) & 0x3FFF) != 0;
    if (fragment) return o;

    // The header length is used as it stands, even below 5 words. A
    // transport field not wholly captured (long options, a short frame)
    // reads as 0 and the packet still counts.
    const uint32_t transport = 4u * (ip[0] & 0x0F);
    auto present = [&](uint32_t end) { return transport + end <= captured; };
    const u_char* t = ip + transport;
    switch (ip[9]) {
        case IPPROTO_TCP:
            o.protocol = IPPROTO_TCP;
            if (present(2)) memcpy(&o.srcPort, t, 2);  // wire order kept
            if (present(4)) memcpy(&o.dstPort, t + 2, 2);
            if (present(14)) o.tcpFlags = t[13];
            break;
        case IPPROTO_UDP:
            o.protocol = IPPROTO_UDP;
            if (present(2)) memcpy(&o.srcPort, t, 2);
            if (present(4)) memcpy(&o.dstPort, t + 2, 2);
            break;
        case IPPROTO_ICMP:
            o.protocol = IPPROTO_ICMP;
            if (present(1)) o.srcPort = t[0];  // type, as a number
            if (present(2)) o.dstPort = t[1];  // code, as a number
            break;
        default: break;
    }
    return o;
}
}  // namespace decode_detail

// Decodes the IPv4 header at `ip`, of which `captured` bytes were
// captured, and the first transport bytes behind it. Answers nothing
// without the 20 fixed bytes of the header or when its version nibble is
// not 4.
inline std::optional<FlowObservation> decodeIpv4(const u_char* ip, uint32_t captured) {
    if (captured < 20) return std::nullopt;
    return decode_detail::ipv4Observation(ip, captured);
}

// Decodes the frame whose first `caplen` bytes are at `frame`, captured on
// `link`. Answers nothing when the link header says the frame is not IPv4
// (another EtherType, more than two tags, another address family or PPP
// protocol; on raw IP and SLIP another version nibble), for a frame too
// short for the link fields that decide or for the 20 fixed bytes of the
// IPv4 header, and for one whose version nibble is not 4; such a frame
// still moves the packet clock, but counts nowhere. Raw IP and SLIP say
// nothing of what they carry, and a filter that lets IPv6 through hands
// such frames over: read as IPv4 they would be nonsense flows, and floods
// of them alerts for addresses nobody sent to.
inline std::optional<FlowObservation> decodeFrame(const u_char* frame, uint32_t caplen,
                                                  LinkLayer link) {
    const int64_t start = decode_detail::networkHeader<false>(frame, caplen, link).start;
    // The sum is taken in 64 bits so that no offset can wrap it.
    if (start < 0 || uint64_t(caplen) < uint64_t(start) + 20) return std::nullopt;
    return decode_detail::ipv4Observation(frame + start, caplen - uint32_t(start));
}

#endif
