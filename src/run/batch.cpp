/*
 * Decodes each frame as it arrives, builds its flow record at once and keeps it in `entries_`
 * until `apply` hands it to the tables. `apply` runs when the batch reaches capacity, and again
 * after each dispatch call. A pending record belongs to the batch until `apply` passes it to
 * countObservation or countObservation6; the destructor frees any that are still pending. `keys_`
 * and `found_`, and their IPv6 twins, hold one slot per record of their family in arrival order.
 * That is how `key` and `key6` in `apply` match each entry to the place where its walk ended.
 */
#include "run/batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "decode/decode.h"
#include "decode/decode6.h"
#include "tables/clock.h"
#include "tables/tables.h"

PacketBatch::PacketBatch(LinkLayer link, size_t capacity, uint32_t walkFrom)
    : link_(link),
      capacity_(capacity < 1              ? 1
                : capacity > kMaxCapacity ? kMaxCapacity
                                          : capacity),
      walkFrom_(walkFrom) {}

size_t PacketBatch::capacityFor(pcap_t* handle) {
    FILE* file = pcap_file(handle);
    struct stat status;
    // A live capture has no file, and a pipe is not a regular file, so both get a capacity of 1
    // and each frame is applied inside its own collect call.
    if (file == nullptr || fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) return 1;
    return kDefaultCapacity;
}

PacketBatch::~PacketBatch() {
    for (size_t i = 0; i < size_; ++i) {
        delete entries_[i].record;
        delete entries_[i].record6;
    }
}

void PacketBatch::collect(const pcap_pkthdr* header, const u_char* bytes) {
    Entry& entry = entries_[size_];
    // For a classic file the mask keeps only the low 32 bits: seconds that libpcap widened to -1
    // become 4294967295, while the default mask of -1 leaves every bit as it is.
    entry.time = int64_t(header->ts.tv_sec) & secondsMask_;
    entry.record = nullptr;
    entry.record6 = nullptr;
    const std::optional<FlowObservation> seen =
        decodeFrame(bytes, std::min(header->caplen, ipv4Bytes_), link_);
    if (seen) {
        entry.record = buildRecord(*seen, entry.time);
        keys_[keyCount_++] = entry.record;
    } else if (const std::optional<Flow6Observation> seen6 =
                   decodeFrame6(bytes, header->caplen, link_)) {
        // Not IPv4: only now is the frame read as IPv6, so that IPv4 frames
        // pay nothing for it.
        entry.record6 = buildRecord6(*seen6, entry.time);
        keys6_[key6Count_++] = entry.record6;
    }
    // A frame that is neither IPv4 nor IPv6 still takes an entry, with both records null, so it
    // still moves the packet clock and runs the per-packet step in apply.
    if (++size_ == capacity_) apply();
}

void onPacket(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
    reinterpret_cast<PacketBatch*>(user)->collect(header, bytes);
}

void PacketBatch::apply() {
    // The walks leave, for each record, the last node of its path they
    // reached; the insert starts there, unless a record was removed since
    // (a sweep run by the per-packet step), which may have changed paths.
    const bool walked = keyCount_ > 0 && g_flowTable->size() >= walkFrom_;
    if (walked) walkSteps_ += g_flowTable->walkAhead(keys_, keyCount_, found_);
    const bool walked6 = key6Count_ > 0 && g_flow6Table->size() >= walkFrom_;
    if (walked6) walkSteps_ += g_flow6Table->walkAhead(keys6_, key6Count_, found6_);
    const uint64_t removals = g_flowTable->removals();
    const uint64_t removals6 = g_flow6Table->removals();
    keyCount_ = 0;
    key6Count_ = 0;
    size_t key = 0;
    size_t key6 = 0;
    for (size_t i = 0; i < size_; ++i) {
        Entry& entry = entries_[i];
        g_packetTime = entry.time;
        if (entry.record != nullptr) {
            FlowRecord* record = entry.record;
            entry.record = nullptr;  // the tables own it now
            FlowRecord* from =
                walked && g_flowTable->removals() == removals ? found_[key] : nullptr;
            ++key;
            countObservation(record, entry.time, from);
        } else if (entry.record6 != nullptr) {
            Flow6Record* record = entry.record6;
            entry.record6 = nullptr;
            Flow6Record* from =
                walked6 && g_flow6Table->removals() == removals6 ? found6_[key6] : nullptr;
            ++key6;
            countObservation6(record, entry.time, from);
        }
        if (afterPacket_ != nullptr) afterPacket_(context_);
    }
    size_ = 0;
}

int PacketBatch::dispatch(pcap_t* handle, int count) {
    const int status = pcap_dispatch(handle, count, onPacket, reinterpret_cast<u_char*>(this));
    apply();
    return status;
}
