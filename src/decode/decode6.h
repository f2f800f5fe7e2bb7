// The IPv6 decoder, beside the IPv4 one (decode.h) and sharing its
// link-layer pass: the fixed header, the extension-header chain and the
// first transport bytes, read in place, never past the captured length.
#ifndef SURGEWATCH_DECODE6_H
#define SURGEWATCH_DECODE6_H

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include "decode/address6.h"
#include "decode/decode.h"

// What one IPv6 frame tells the flow table, field for field as
// FlowObservation. For TCP and UDP the ports hold their two wire bytes
// unchanged (network byte order); for ICMPv6 srcPort is the type and
// dstPort the code, as numbers; otherwise, for every fragment and for a
// chain the decoder cannot follow to its end, both are 0, and so are
// tcpFlags and protocol.
struct Flow6Observation {
    Ipv6Address srcAddr;
    Ipv6Address dstAddr;
    uint16_t srcPort;
    uint16_t dstPort;
    uint8_t tcpFlags;
    uint8_t protocol;  // 6, 17, 58, or 0 for anything else and fragments
    uint8_t tos;       // the traffic class: tos >> 2 is the DSCP, as for IPv4
    uint32_t length;   // the payload length plus the 40-byte header, host order
};

namespace decode_detail {
// Extension headers walked before the transport header; a chain longer
// than this is not followed (protocol 0). Real traffic carries at most
// four or five, and a sender may repeat destination options at will.
constexpr unsigned kMostExtensionHeaders = 8;
// The other extension headers with the layout of hop-by-hop options (next
// header, then the length in 8-byte units beyond the first 8).
constexpr uint8_t kMobility = 135;
constexpr uint8_t kHostIdentity = 139;
constexpr uint8_t kShim6 = 140;
constexpr uint8_t kExperiment1 = 253;
constexpr uint8_t kExperiment2 = 254;
}  // namespace decode_detail

// Decodes the IPv6 header at `ip`, of which `captured` bytes were captured,
// its extension headers and the first transport bytes behind them. Answers
// nothing without the 40 fixed bytes of the header or when its version
// nibble is not 6: a link type that says IPv6 over a header of another
// version is damage, and counts nowhere.
//
// The chain is walked through hop-by-hop options, routing, destination
// options, authentication and the other headers of the common layout, at
// most kMostExtensionHeaders of them. A fragment header whose offset or
// more-fragments bit is set ends the walk: no transport header to trust,
// not even in the first fragment, as for IPv4. An atomic fragment (offset
// 0, more-fragments clear) is a whole datagram and the walk goes on past
// it. ESP, No Next Header, any other protocol, a chain longer than the
// bound and a chain cut before the field that names the next header give
// protocol 0; a transport field not wholly captured reads as 0. In every
// one of these cases the packet still counts, so no chain can hide a flood.
inline std::optional<Flow6Observation> decodeIpv6(const u_char* ip, uint32_t captured) {
    using namespace decode_detail;
    if (captured < 40 || (ip[0] >> 4) != 6) return std::nullopt;

    Flow6Observation o;
    o.tos = uint8_t(ip[0] << 4 | ip[1] >> 4);
    // A jumbogram's payload length is 0 (its length is in a hop-by-hop
    // option); it counts as its header. No link the monitor reads carries one.
    o.length = loadBe16(ip + 4) + 40u;
    memcpy(o.srcAddr.data(), ip + 8, 16);
    memcpy(o.dstAddr.data(), ip + 24, 16);
    o.srcPort = 0;
    o.dstPort = 0;
    o.tcpFlags = 0;
    o.protocol = 0;

    uint8_t next = ip[6];
    uint32_t at = 40;  // where the header named by `next` starts; each header adds at most 2048
    for (unsigned headers = 0;; ++headers) {
        auto present = [&](uint32_t end) { return at + end <= captured; };
        const u_char* h = ip + at;
        switch (next) {
            case IPPROTO_TCP:
                o.protocol = IPPROTO_TCP;
                if (present(2)) memcpy(&o.srcPort, h, 2);  // wire order kept
                if (present(4)) memcpy(&o.dstPort, h + 2, 2);
                if (present(14)) o.tcpFlags = h[13];
                return o;
            case IPPROTO_UDP:
                o.protocol = IPPROTO_UDP;
                if (present(2)) memcpy(&o.srcPort, h, 2);
                if (present(4)) memcpy(&o.dstPort, h + 2, 2);
                return o;
            case IPPROTO_ICMPV6:
                o.protocol = IPPROTO_ICMPV6;
                if (present(1)) o.srcPort = h[0];  // type, as a number
                if (present(2)) o.dstPort = h[1];  // code, as a number
                return o;
            case IPPROTO_HOPOPTS:
            case IPPROTO_ROUTING:
            case IPPROTO_DSTOPTS:
            case kMobility:
            case kHostIdentity:
            case kShim6:
            case kExperiment1:
            case kExperiment2:
                if (headers == kMostExtensionHeaders || !present(2)) return o;
                next = h[0];
                at += 8u * (h[1] + 1u);
                break;
            case IPPROTO_AH:  // its length counts 4-byte units, less 2
                if (headers == kMostExtensionHeaders || !present(2)) return o;
                next = h[0];
                at += 4u * (h[1] + 2u);
                break;
            case IPPROTO_FRAGMENT:
                // Next header, reserved, then the offset (13 bits), two
                // reserved bits and more-fragments.
                if (headers == kMostExtensionHeaders || !present(4)) return o;
                if ((loadBe16(h + 2) & 0xFFF9) != 0) return o;
                next = h[0];
                at += 8;
                break;
            default:  // ESP, No Next Header, anything else
                return o;
        }
    }
}

// Decodes the frame whose first `caplen` bytes are at `frame`, captured on
// `link`, as decodeFrame does for IPv4. Answers nothing when the link
// header says the frame is not IPv6 (another EtherType, more than two
// tags, another address family or PPP protocol; on raw IP and SLIP another
// version nibble), for a frame too short for the link fields that decide
// or for the 40 fixed bytes of the IPv6 header, and for one whose version
// nibble is not 6.
inline std::optional<Flow6Observation> decodeFrame6(const u_char* frame, uint32_t caplen,
                                                    LinkLayer link) {
    const NetworkHeader network = findNetworkHeader(frame, caplen, link);
    // The start is compared in 64 bits so that no offset can wrap it.
    if (network.version != 6 || uint64_t(network.start) > caplen) return std::nullopt;
    return decodeIpv6(frame + network.start, caplen - uint32_t(network.start));
}

#endif
