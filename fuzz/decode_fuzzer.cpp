// libFuzzer target: both decoders alone, on any bytes at any link offset of
// any link type.
//
// Input: bytes 0-3 the link offset (little-endian, any 32-bit value), byte
// 4 the link type (DLT_* number; 255 stands for DLT_LINUX_SLL2, whose
// number does not fit), the rest the captured frame, in a buffer of exactly
// its size so that any read past caplen is a heap overflow that
// AddressSanitizer reports. Besides memory safety, what the decoders answer
// must be consistent with the frame: at most one of them answers; an
// observation only when the link header leads to the fixed bytes of a
// header of its version (20 captured IPv4 bytes whose version is 4, 40
// IPv6 bytes whose version is 6), never before the base offset nor more
// than two tags past it, addresses, type of service or traffic class and
// length taken from the header, and no transport field for a fragment, a
// protocol without one, or an IPv6 chain that ends without a transport
// header.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "decode/decode.h"
#include "decode/decode6.h"

namespace {

// The IPv4 observation against the header it came from.
void checkIpv4(const FlowObservation& seen, const u_char* ip) {
    uint32_t src;
    uint32_t dst;
    memcpy(&src, ip + 12, 4);
    memcpy(&dst, ip + 16, 4);
    if (seen.srcAddr != src || seen.dstAddr != dst || seen.tos != ip[1]) abort();
    if (seen.length != uint32_t(ip[2] << 8 | ip[3])) abort();
    const bool fragment = ((ip[6] << 8 | ip[7]) & 0x3FFF) != 0;
    const uint8_t p = seen.protocol;
    if (fragment && (p != 0 || seen.srcPort != 0 || seen.dstPort != 0)) abort();
    if (p != 0 && p != 1 && p != 6 && p != 17) abort();
    if (p == 0 && (seen.srcPort != 0 || seen.dstPort != 0 || seen.tcpFlags != 0)) abort();
    if (p != 6 && seen.tcpFlags != 0) abort();
}

// The IPv6 observation against the header it came from, of which
// `captured` bytes are there. Where the fixed header alone decides (the
// transport right behind it, a fragment, ESP, No Next Header) the answer
// must be that one.
void checkIpv6(const Flow6Observation& seen, const u_char* ip, uint32_t captured) {
    if (memcmp(seen.srcAddr.data(), ip + 8, 16) != 0) abort();
    if (memcmp(seen.dstAddr.data(), ip + 24, 16) != 0) abort();
    if (seen.tos != uint8_t((ip[0] << 4) | (ip[1] >> 4))) abort();
    if (seen.length != uint32_t(ip[4] << 8 | ip[5]) + 40) abort();
    const uint8_t p = seen.protocol;
    if (p != 0 && p != 6 && p != 17 && p != 58) abort();
    if (p == 0 && (seen.srcPort != 0 || seen.dstPort != 0 || seen.tcpFlags != 0)) abort();
    if (p != 6 && seen.tcpFlags != 0) abort();

    const uint8_t next = ip[6];
    if (next == 6 || next == 17 || next == 58) {
        if (p != next) abort();
        uint16_t port = 0;
        if (captured >= 42 && next != 58) memcpy(&port, ip + 40, 2);
        if (captured >= 41 && next == 58) port = ip[40];
        if (seen.srcPort != port) abort();
    }
    const bool fragment = next == 44 && (captured < 44 || ((ip[42] << 8 | ip[43]) & 0xFFF9) != 0);
    if ((fragment || next == 50 || next == 59) && p != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    LinkLayer link;
    memcpy(&link.offset, data, 4);
    link.type = data[4] == 255 ? DLT_LINUX_SLL2 : data[4];
    const uint32_t caplen = uint32_t(size - 5);
    std::unique_ptr<u_char[]> frame(new u_char[caplen]);
    memcpy(frame.get(), data + 5, caplen);

    const std::optional<FlowObservation> seen4 = decodeFrame(frame.get(), caplen, link);
    const std::optional<Flow6Observation> seen6 = decodeFrame6(frame.get(), caplen, link);
    const NetworkHeader network = findNetworkHeader(frame.get(), caplen, link);
    const int64_t start = network.start;
    auto headerOf = [&](uint8_t version, uint32_t bytes) {
        return network.version == version && start >= 0 && uint64_t(start) + bytes <= caplen &&
               frame[size_t(start)] >> 4 == version;
    };
    if (seen4.has_value() != headerOf(4, 20)) abort();
    if (seen6.has_value() != headerOf(6, 40)) abort();
    if (!seen4 && !seen6) return 0;
    if (start < link.offset || start > int64_t(link.offset) + 8) abort();

    const u_char* ip = frame.get() + start;
    if (seen4) checkIpv4(*seen4, ip);
    if (seen6) checkIpv6(*seen6, ip, caplen - uint32_t(start));
    return 0;
}
