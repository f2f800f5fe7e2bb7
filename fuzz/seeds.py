#!/usr/bin/env python3
"""Writes the hand-made seeds of the fuzzers.

fuzz/corpus/ (packet_fuzzer): each seed is a script in the format described
at the top of packet_fuzzer.cpp: the fuzzer starts from frames that reach
every decoder case and every flood rule, and mutates from there.

fuzz/corpus-decode/ (decode_fuzzer): each seed is a link offset, a link
type and one frame, as described at the top of decode_fuzzer.cpp: IPv4 and
IPv6 frames behind every link type, tags, and IPv6 extension-header chains.
"""
import os
import struct

LINK_TYPES = ["null", "en10mb", "ieee802", "slip", "ppp", "fddi", "raw", "loop", "linux_sll", "unknown",
              "linux_sll2"]
OFFSETS = {"null": 4, "en10mb": 14, "ieee802": 22, "slip": 16, "ppp": 4, "fddi": 21, "raw": 0,
           "loop": 4, "linux_sll": 16, "unknown": 0, "linux_sll2": 20}
START = 1_700_000_000


def ipv4(proto, src, dst, transport=b"", ihl=5, frag=0, tos=0, total=None):
    options = bytes(4 * (ihl - 5)) if ihl > 5 else b""
    total = 20 + len(options) + len(transport) if total is None else total
    header = struct.pack(">BBHHHBBH4s4s", 0x40 | ihl, tos, total, 1, frag, 64, proto, 0,
                         bytes(src), bytes(dst))
    return header + options + transport


def tcp(sport, dport, flags=0x02):
    return struct.pack(">HHIIBBHHH", sport, dport, 0, 0, 0x50, flags, 1024, 0, 0)


def udp(sport, dport):
    return struct.pack(">HHHH", sport, dport, 8, 0)


def icmp(kind, code):
    return struct.pack(">BBHI", kind, code, 0, 0)


def ipv6(next_header, src, dst, payload=b"", tclass=0, flow=0, payload_length=None):
    length = len(payload) if payload_length is None else payload_length
    first = 6 << 28 | tclass << 20 | flow
    return struct.pack(">IHBB16s16s", first, length, next_header, 64, bytes(src), bytes(dst)) + payload


def ext(next_header, size=8):
    """Hop-by-hop, routing, destination options: next header, length in 8-byte units beyond 8."""
    return bytes([next_header, size // 8 - 1]) + bytes(size - 2)


def ah(next_header, size=24):
    return bytes([next_header, size // 4 - 2]) + bytes(size - 2)


def frag(next_header, offset, more):
    return struct.pack(">BBHI", next_header, 0, offset << 3 | more, 0xCAFE)


def icmp6(kind, code):
    return struct.pack(">BBHI", kind, code, 0, 0)


def framed(link, packet):
    return bytes(OFFSETS[link]) + packet


def script(link, *steps, start=START):
    return bytes([LINK_TYPES.index(link)]) + struct.pack("<q", start) + b"".join(steps)


def sweep():
    return b"\x00"


def jump(time):
    return b"\x01" + struct.pack("<q", time)


def select_sweep(selector):
    return bytes([8, selector])


def frame(data, dt=0, length=None):
    return b"\x02" + struct.pack("<bBH", dt, len(data), len(data) if length is None else length) + data


def burst(data, count, vary=0):
    return b"\x07" + struct.pack("<HBB", count, vary, len(data)) + data


A, B, C = (192, 0, 2, 7), (198, 51, 100, 5), (203, 0, 113, 9)
SYN = ipv4(6, A, B, tcp(555, 80))
SEEDS = {
    "tcp_syn": script("en10mb", frame(framed("en10mb", SYN))),
    "decoder_cases": script(
        "raw",
        frame(ipv4(17, A, B, udp(53, 5353))),
        frame(ipv4(1, A, B, icmp(8, 0))),
        frame(ipv4(6, A, B, tcp(1, 2), ihl=6)),
        frame(ipv4(17, A, B, udp(1, 2), frag=0x2000)),
        frame(ipv4(47, A, B, bytes(8))),
        frame(ipv4(6, A, B, tcp(1, 2))[:22]),  # cut inside the ports
        frame(ipv4(6, A, B, tcp(1, 2), ihl=15)),  # header longer than captured
        frame(ipv4(6, A, B, tcp(1, 2), ihl=0)),  # transport inside the IPv4 header
        frame(b"\x45" * 19),  # one byte short of an IPv4 header
    ),
    "flow_flood": script("linux_sll", burst(framed("linux_sll", SYN), 12001),
                         frame(framed("linux_sll", SYN), dt=6)),
    "host_flows_flood": script("null", burst(framed("null", SYN), 601, vary=1),
                               frame(framed("null", ipv4(6, C, B, tcp(9, 80))), dt=6)),
    "host_packets_flood": script("raw", frame(SYN), frame(SYN, dt=1), burst(SYN, 30001),
                                 frame(SYN, dt=6)),
    "selected_sweeps": script("raw", burst(SYN, 3000, vary=1), burst(SYN, 3000, vary=2),
                              select_sweep(0), select_sweep(1), select_sweep(2), select_sweep(3),
                              select_sweep(4), select_sweep(5)),
    "sweeps": script("ppp", burst(framed("ppp", SYN), 200, vary=2), frame(framed("ppp", SYN), dt=12),
                     sweep(), frame(framed("ppp", SYN), dt=12), sweep(), frame(framed("ppp", SYN), dt=12),
                     sweep(), burst(framed("ppp", SYN), 50, vary=1), jump(-5), sweep(),
                     jump(2**63 - 3), frame(framed("ppp", SYN), dt=12), sweep(), frame(framed("ppp", SYN), dt=12),
                     sweep()),
}
for link in LINK_TYPES:
    SEEDS["link_" + link] = script(link, frame(framed(link, SYN)), frame(framed(link, SYN)[:OFFSETS[link] + 20]),
                                   frame(framed(link, SYN)[:OFFSETS[link] + 19]))

# decode_fuzzer: link offset, link type (255: DLT_LINUX_SLL2), frame.
SRC6 = (0x20, 0x01, 0x0D, 0xB8) + (0,) * 11 + (7,)
DST6 = (0x20, 0x01, 0x0D, 0xB8) + (0,) * 11 + (5,)
TCP6 = ipv6(6, SRC6, DST6, tcp(555, 80))
ETHERNET = bytes(12)
DLT = {"null": 0, "en10mb": 1, "ieee802": 6, "slip": 8, "ppp": 9, "fddi": 10, "raw": 12, "loop": 108,
       "linux_sll": 113, "linux_sll2": 255}
SNAP = bytes([0xAA, 0xAA, 3, 0, 0, 0])


def link6(link, ethertype):
    """The link header in front of a frame of `ethertype` (0x0800 or 0x86DD)."""
    v6 = ethertype == 0x86DD
    return {
        "null": struct.pack("<I", 24 if v6 else 2),
        "loop": struct.pack(">I", 30 if v6 else 2),
        "en10mb": ETHERNET + struct.pack(">H", ethertype),
        "linux_sll": bytes(14) + struct.pack(">H", ethertype),
        "linux_sll2": struct.pack(">H", ethertype) + bytes(18),
        "ppp": bytes([0xFF, 3]) + struct.pack(">H", 0x57 if v6 else 0x21),
        "fddi": bytes(13) + SNAP + struct.pack(">H", ethertype),
        "ieee802": bytes(14) + SNAP + struct.pack(">H", ethertype),
        "raw": b"",
        "slip": bytes(16),
    }[link]


def decode_seed(link, frame_bytes, offset=None):
    offset = OFFSETS.get(link, 20) if offset is None else offset
    return struct.pack("<iB", offset, DLT[link]) + frame_bytes


DECODE_SEEDS = {}
for link in DLT:
    DECODE_SEEDS["ipv4_" + link] = decode_seed(link, link6(link, 0x0800) + SYN)
    DECODE_SEEDS["ipv6_" + link] = decode_seed(link, link6(link, 0x86DD) + TCP6)
TAGS = ETHERNET + bytes([0x88, 0xA8, 0, 200, 0x81, 0, 0xA0, 100, 0x86, 0xDD])
DECODE_SEEDS.update({
    "ipv6_double_tagged": decode_seed("en10mb", TAGS + TCP6),
    "ipv6_udp_behind_hop_by_hop_routing": decode_seed(
        "en10mb", link6("en10mb", 0x86DD) + ipv6(0, SRC6, DST6, ext(43) + ext(17, 24) + udp(53, 5353))),
    "ipv6_icmp6_behind_auth_dstopts": decode_seed(
        "raw", ipv6(51, SRC6, DST6, ah(60) + ext(58) + icmp6(128, 0))),
    "ipv6_atomic_fragment": decode_seed("raw", ipv6(44, SRC6, DST6, frag(6, 0, 0) + tcp(1, 2))),
    "ipv6_first_fragment": decode_seed("raw", ipv6(44, SRC6, DST6, frag(17, 0, 1) + udp(1, 2))),
    "ipv6_later_fragment": decode_seed("raw", ipv6(44, SRC6, DST6, frag(17, 185, 0) + bytes(16))),
    "ipv6_esp": decode_seed("raw", ipv6(50, SRC6, DST6, bytes(24))),
    "ipv6_no_next_header": decode_seed("raw", ipv6(60, SRC6, DST6, ext(59))),
    "ipv6_nine_headers": decode_seed("raw", ipv6(60, SRC6, DST6, ext(60) * 8 + ext(6) + tcp(1, 2))),
    "ipv6_jumbogram": decode_seed("raw", ipv6(0, SRC6, DST6, ext(17) + udp(1, 2), payload_length=0)),
    "ipv6_cut_in_chain": decode_seed("raw", ipv6(0, SRC6, DST6, ext(43) + ext(6, 24) + tcp(1, 2))[:49]),
    "ipv6_traffic_class": decode_seed("raw", ipv6(6, SRC6, DST6, tcp(1, 2), tclass=0xB8, flow=0xFFFFF)),
})

# IPv6 frames through the packet path too, behind a real Ethernet header and
# on raw IP, with and without extension headers.
SEEDS["ipv6_frames"] = script(
    "en10mb", frame(link6("en10mb", 0x86DD) + TCP6), frame(TAGS + TCP6),
    frame(link6("en10mb", 0x86DD) + ipv6(0, SRC6, DST6, ext(44) + frag(17, 0, 1) + udp(1, 2))),
    burst(link6("en10mb", 0x86DD) + TCP6, 300, vary=1))
SEEDS["ipv6_raw"] = script(
    "raw", frame(TCP6), frame(ipv6(60, SRC6, DST6, ext(58) + icmp6(128, 0))), burst(TCP6, 300, vary=2))



# Opcode 15: IPv6 frames built from a recipe (buildIpv6 in packet_fuzzer.cpp).
FRAGMENT, HOP, ROUTING, DSTOPTS, AUTH, ESP, NO_NEXT = 2, 0, 1, 3, 4, 5, 6
TCP, UDP, ICMP6 = 0, 1, 2
WHOLE = 0xFFFF


def built6(link_byte=0, tclass=0, src=7, dst=5, chain=(), upper=TCP, ports=(555, 80), flags=0x02,
           payload_length=WHOLE, cut=WHOLE, dt=0, count=0, vary=0):
    """chain: (kind, size) pairs; a fragment's are (FRAGMENT, size, offset_and_flags)."""
    recipe = bytes([link_byte, tclass]) + struct.pack(">HH", src, dst) + bytes([len(chain)])
    for header in chain:
        recipe += bytes(header[:2])
        if header[0] == FRAGMENT:
            recipe += struct.pack(">H", header[2])
    recipe += bytes([upper]) + struct.pack(">HH", *ports)
    if upper == TCP:
        recipe += bytes([flags])
    recipe += struct.pack("<HH", payload_length, cut)
    return b"\x0f" + struct.pack("<bHB", dt, count, vary) + recipe


for link in LINK_TYPES:
    # Whole, cut inside the fixed header, inside a chain, inside the ports;
    # tags (link byte 1, 2) or the other byte order of the family (4).
    SEEDS["ipv6_link_" + link] = script(
        link, built6(), built6(link_byte=1), built6(link_byte=2 | 4), built6(cut=OFFSETS[link] + 39),
        built6(chain=[(HOP, 0), (DSTOPTS, 1)], cut=OFFSETS[link] + 60),
        built6(upper=UDP, cut=OFFSETS[link] + 42), built6(link_byte=3, chain=[(FRAGMENT, 0, 0x0001)]))
SEEDS.update({
    "ipv6_flow_flood": script(
        "en10mb", built6(upper=UDP, tclass=0xB8, count=12001), built6(upper=UDP, tclass=0xB8, dt=6)),
    "ipv6_flows_flood": script(
        "linux_sll2", built6(dst=6, count=603, vary=1, chain=[(ROUTING, 2)]),
        built6(src=9, dst=6, dt=6, chain=[(ROUTING, 2)])),
    "ipv6_packets_flood": script(
        "null", built6(dst=9), built6(dst=9, dt=1), built6(dst=9, count=30001, chain=[(AUTH, 3)]),
        built6(dst=9, dt=6, chain=[(AUTH, 3)])),
    "ipv6_chains": script(
        "raw",
        built6(chain=[(FRAGMENT, 0, 0x0001)], upper=UDP),  # first fragment
        built6(chain=[(FRAGMENT, 0, 185 << 3)], upper=UDP),  # a later one
        built6(chain=[(FRAGMENT, 0, 0x0006)]),  # atomic, reserved bits set
        built6(chain=[(HOP, 3), (ROUTING, 0), (AUTH, 5), (DSTOPTS, 0)], upper=ICMP6, ports=(128 << 8, 0)),
        built6(chain=[(ESP, 0)]), built6(chain=[(NO_NEXT, 0)]),
        built6(chain=[(DSTOPTS, 0)] * 8), built6(chain=[(DSTOPTS, 0)] * 9),
        built6(chain=[(HOP, 0)] * 10, cut=200),
        built6(payload_length=0), built6(payload_length=4), built6(upper=3, ports=(47 << 8, 0))),
    "ipv6_sweeps": script(
        "ppp", built6(count=300, vary=1), built6(count=300, vary=2, upper=UDP), select_sweep(2),
        select_sweep(3), built6(dt=12), sweep(), built6(dt=12, chain=[(FRAGMENT, 0, 1)]), sweep(),
        select_sweep(6), select_sweep(7), jump(2**63 - 3), built6(dt=12), sweep()),
    "ipv6_batched_mixed": bytes([0x80 | LINK_TYPES.index("en10mb")]) + struct.pack("<q", START)
    + built6(count=500, vary=1) + burst(framed("en10mb", SYN), 500, vary=2)
    + built6(dt=1, count=500, vary=2, chain=[(HOP, 0)]) + select_sweep(2) + select_sweep(1)
    + built6(dt=6) + frame(framed("en10mb", SYN), dt=1) + sweep(),
})


def write(directory, prefix, seeds):
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), directory)
    os.makedirs(out, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(out, prefix + name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write("corpus", "seed_", SEEDS)
    write("corpus-decode", "seed_", DECODE_SEEDS)
