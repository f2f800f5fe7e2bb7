// Frames with a VLAN tag that a capture file's filter left out, although
// the monitor, filtering live, would have counted them. On Linux the kernel
// takes a frame's outer tag off before the filter runs, so `ip` matches
// tagged IPv4 frames of a trunk port; in a capture file the filter sees the
// tag, and the same filter skips them. The replay then tells the operator
// so, once at the end, and which filter gives what the monitor gave live.
#ifndef SURGEWATCH_TAGGED_FRAMES_H
#define SURGEWATCH_TAGGED_FRAMES_H

#include <pcap/pcap.h>

#include <cstdint>
#include <memory>
#include <string>

#include "capture/filter.h"

class LeftOutTaggedFrames {
public:
    // On an Ethernet capture with a filter that selects something, installs
    // "(FILTER) or (vlan and ip and (FILTER))" instead of `filter`: the
    // tagged IPv4 frames that FILTER matches after the tag are delivered
    // as well, and admit() counts them and keeps them from the tables.
    // Answers whether it did; if not, the capture's filter stays `filter`.
    bool install(pcap_t* handle, const char* filter);
    // Whether a frame the capture delivered goes to the tables: exactly the
    // frames `filter` matches do.
    bool admit(const pcap_pkthdr* header, const u_char* bytes) {
        if (!tagged(header, bytes) || filter_->matches(header, bytes)) return true;
        ++count_;
        return false;
    }
    // The frames kept from the tables so far.
    uint64_t count() const { return count_; }
    // The note for the end of the replay, when some were left out; else "".
    std::string note() const;

private:
    // A tagged Ethernet frame: an 802.1Q, 802.1ad or older QinQ type.
    static bool tagged(const pcap_pkthdr* header, const u_char* bytes) {
        if (header->caplen < 14) return false;
        const unsigned type = unsigned(bytes[12]) << 8 | bytes[13];
        return type == 0x8100 || type == 0x88A8 || type == 0x9100;
    }

    std::unique_ptr<CompiledFilter> filter_;
    std::string expression_;
    uint64_t count_ = 0;
};

#endif
