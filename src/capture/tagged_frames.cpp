#include "capture/tagged_frames.h"

#include <cinttypes>
#include <cstring>

bool LeftOutTaggedFrames::install(pcap_t* handle, const char* filter) {
    if (pcap_datalink(handle) != DLT_EN10MB || strspn(filter, " \t\n") == strlen(filter))
        return false;
    auto own = std::make_unique<CompiledFilter>(handle, filter);
    // "vlan" moves the offsets of what follows it to after the tag: the
    // second half reads the filter on the frame inside it, as the kernel
    // hands it to a live filter.
    const std::string both = std::string("(") + filter + ") or (vlan and ip and (" + filter + "))";
    if (!own->compiled() || !CompiledFilter(handle, both.c_str()).install()) return false;
    filter_ = std::move(own);
    expression_ = filter;
    return true;
}

std::string LeftOutTaggedFrames::note() const {
    if (count_ == 0) return "";
    char count[24];
    snprintf(count, sizeof count, "%" PRIu64, count_);
    return std::string("Note: the filter left out ") + count +
           " IPv4 frames with a VLAN tag; live on Linux, where the kernel takes the tag off "
           "before the filter runs, the monitor would have counted them: replay with `(" +
           expression_ + ") or (vlan and (" + expression_ + "))` to count them too";
}
