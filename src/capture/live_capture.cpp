#include "capture/live_capture.h"

#include <cstdio>
#include <cstring>

#include "capture/filter.h"
#include "capture/link_types.h"
#include "reports/alert.h"

namespace {

// Fixed capture parameters (the snapshot length: live_capture.h).
constexpr int kPromiscuous = 1;
constexpr int kReadTimeoutMs = 10;

// pcap_open_live's text for a failed activation (libpcap 1.10, pcap.c):
// the device, then libpcap's message, or the status described, or both;
// the same lengths kept, so that a long message is cut at the same place.
std::string openFailureText(const char* device, int status, const char* message) {
    char text[PCAP_ERRBUF_SIZE];
    if (status == PCAP_ERROR) {
        snprintf(text, sizeof text, "%s: %.*s", device, PCAP_ERRBUF_SIZE - 6, message);
    } else if ((status == PCAP_ERROR_NO_SUCH_DEVICE || status == PCAP_ERROR_PERM_DENIED ||
                status == PCAP_ERROR_PROMISC_PERM_DENIED) &&
               message[0] != '\0') {
        snprintf(text, sizeof text, "%s: %s (%.*s)", device, pcap_statustostr(status),
                 PCAP_ERRBUF_SIZE - 9, message);
    } else {
        snprintf(text, sizeof text, "%s: %s", device, pcap_statustostr(status));
    }
    return text;
}

// Whether `filter`, which compiled for `handle`, lets no packet of
// `family` ("ip", "ip6") through: libpcap's optimiser reduces the filter
// joined with the family to a program that rejects everything, which
// pcap_compile refuses when optimising and accepts otherwise. The family
// is tested before the filter and after it, as a filter that moves the
// offsets (`vlan`, `mpls`) means another packet in each place; only when
// both joins are empty is the family excluded. Where the optimiser cannot
// prove it, the family passes.
bool joinIsEmpty(pcap_t* handle, const std::string& joined) {
    return !CompiledFilter(handle, joined.c_str()).compiled() &&
           CompiledFilter(handle, joined.c_str(), false).compiled();
}

bool filterExcludes(pcap_t* handle, const char* family, const char* filter) {
    return joinIsEmpty(handle, std::string(family) + " and (" + filter + ")") &&
           joinIsEmpty(handle, std::string("(") + filter + ") and " + family);
}

bool firstCharacterIsOne(const char* path) {
    FILE* file = fopen(path, "r");
    if (file == nullptr) return false;
    const int first = fgetc(file);
    fclose(file);
    return first == '1';
}

// Whether the machine forwards a family that the filter lets through.
bool forwardingOn(pcap_t* handle, const char* filter) {
    if (firstCharacterIsOne("/proc/sys/net/ipv4/ip_forward")) return true;
    return !filterExcludes(handle, "ip6", filter) &&
           firstCharacterIsOne("/proc/sys/net/ipv6/conf/all/forwarding");
}

}  // namespace

void startupWarnings(pcap_t* handle, const char* interface, const char* filter) {
    if (strcmp(interface, "any") == 0 && forwardingOn(handle, filter))
        writeWarning(
            "Warning: the any device sees a forwarded packet twice (on its way in and out); "
            "rates of forwarded traffic read double");
    if (filterExcludes(handle, "ip", filter) && filterExcludes(handle, "ip6", filter))
        writeWarning("Warning: the filter matches no IPv4 or IPv6 packet; nothing will be counted");
}

int snapLengthFor(pcap_t* handle, const char* filter) {
    if (!CompiledFilter(handle, filter).compiled()) return kIpv4SnapLength;
    return filterExcludes(handle, "ip6", filter) ? kIpv4SnapLength : kIpv6SnapLength;
}

pcap_t* openInterface(const char* interface, int snapLength, int bufferBytes, std::string& failure,
                      int* failedStatus) {
    char errorBuffer[PCAP_ERRBUF_SIZE];
    errorBuffer[0] = '\0';
    pcap_t* handle = pcap_create(interface, errorBuffer);
    if (handle == nullptr) {
        failure = errorBuffer;
        if (failedStatus != nullptr) *failedStatus = PCAP_ERROR;
        return nullptr;
    }
    // The setters fail only on a handle already active: as in
    // pcap_open_live, such a status would be reported like the activation's.
    int status = pcap_set_snaplen(handle, snapLength);
    if (status >= 0) status = pcap_set_promisc(handle, kPromiscuous);
    if (status >= 0) status = pcap_set_timeout(handle, kReadTimeoutMs);
    if (status >= 0) status = pcap_set_buffer_size(handle, bufferBytes);
    if (status >= 0) status = pcap_activate(handle);
    if (status >= 0) return handle;
    failure = openFailureText(interface, status, pcap_geterr(handle));
    if (failedStatus != nullptr) *failedStatus = status;
    pcap_close(handle);
    return nullptr;
}

pcap_t* openInterfaceFor(const char* interface, const char* filter, int bufferBytes,
                         std::string& failure, int* status) {
    // The snapshot must be set before the link type is known: guessed on
    // Ethernet's, then checked on the interface's own.
    int snapLength = kIpv4SnapLength;
    if (pcap_t* ethernet = pcap_open_dead(DLT_EN10MB, kIpv6SnapLength)) {
        snapLength = snapLengthFor(ethernet, filter);
        pcap_close(ethernet);
    }
    pcap_t* handle = openInterface(interface, snapLength, bufferBytes, failure, status);
    if (handle == nullptr) return nullptr;
    const int needed = snapLengthFor(handle, filter);
    if (needed == snapLength) return handle;
    pcap_close(handle);
    return openInterface(interface, needed, bufferBytes, failure, status);
}

pcap_t* reopenInterface(const char* interface, const char* filter, int bufferBytes, int32_t& offset,
                        std::string& why) {
    std::string failure;
    int status = 0;
    pcap_t* handle = openInterfaceFor(interface, filter, bufferBytes, failure, &status);
    if (handle == nullptr) {
        const bool notBack =
            status == PCAP_ERROR_NO_SUCH_DEVICE || status == PCAP_ERROR_IFACE_NOT_UP;
        why = notBack ? "" : "Cannot open pcap device: " + failure;
        return nullptr;
    }
    int32_t newOffset = -1;
    {
        CompiledFilter program(handle, filter);
        if (!program.compiled())
            why = std::string("Cannot compile filter: ") + pcap_geterr(handle);
        else if (!program.install())
            why = std::string("Cannot set compiled filter: ") + pcap_geterr(handle);
        else if ((newOffset = linkOffset(handle)) < 0)
            why = "Unknown link type " + describeUnknownLinkType(pcap_datalink(handle));
    }
    if (newOffset < 0) {
        pcap_close(handle);
        return nullptr;
    }
    offset = newOffset;
    why.clear();
    return handle;
}
