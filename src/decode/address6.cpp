/*
 * Formats an IPv6 address in two passes over its big-endian groups: one finds the zero run to
 * compress, and one writes the hex groups around it. An IPv4-mapped address ends in its dotted
 * quad.
 */
#include "decode/address6.h"

#include <cstdio>

const char* formatIpv6(const Ipv6Address& address, char (&text)[kIpv6TextSize]) {
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = uint16_t(address[2 * i] << 8 | address[2 * i + 1]);
    const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                        groups[4] == 0 && groups[5] == 0xFFFF;
    const int hexGroups = mapped ? 6 : 8;
    // The longest run of zero groups, at least two long; the first wins a tie.
    int runStart = -1;
    // Starting at 1 means a lone zero group is never compressed, so 2001:db8:0:1:1:1:1:1 keeps its
    // 0.
    int runLength = 1;
    for (int i = 0; i < hexGroups;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < hexGroups && groups[j] == 0) ++j;
        if (j - i > runLength) {
            runStart = i;
            runLength = j - i;
        }
        i = j;
    }
    char* out = text;
    for (int i = 0; i < hexGroups;) {
        if (i == runStart) {
            *out++ = ':';
            *out++ = ':';
            i += runLength;
            continue;
        }
        if (i > 0 && i != runStart + runLength) *out++ = ':';
        out += snprintf(out, size_t(text + kIpv6TextSize - out), "%x", unsigned(groups[i]));
        ++i;
    }
    if (mapped) {
        if (out[-1] != ':') *out++ = ':';
        snprintf(out, size_t(text + kIpv6TextSize - out), "%u.%u.%u.%u", unsigned(address[12]),
                 unsigned(address[13]), unsigned(address[14]), unsigned(address[15]));
    } else {
        *out = '\0';
    }
    return text;
}
