/*
 * Times the heartbeat on the steady clock and writes, per beat, the packets received and dropped
 * since the previous beat, as the difference between libpcap's counters now and the snapshot
 * `reported_` taken at the last write. When a capture is replaced, what it counted since that
 * snapshot goes into the carried totals and the snapshot is reset to zero. The next write then
 * adds those totals to the new handle's counters, which start from 0.
 */
#include "reports/heartbeat.h"

#include <cinttypes>

#include "reports/alert.h"

Heartbeat::Heartbeat(std::chrono::seconds period, Clock::time_point start)
    : period_(period), next_(start + period) {}

int Heartbeat::millisecondsUntilDue(Clock::time_point now) const {
    if (period_.count() == 0) return -1;
    if (now >= next_) return 0;
    // Rounding up keeps the wait from ending before the beat is due: 2.3 ms left gives 3, not 2.
    return int(std::chrono::ceil<std::chrono::milliseconds>(next_ - now).count());
}

bool Heartbeat::due(Clock::time_point now) {
    if (period_.count() == 0 || now < next_) return false;
    next_ += period_;
    // With a 10 s period, next_ at 100 and now at 125, next_ first becomes 110, which is still
    // behind, so it is set to 135 and the missed beats are dropped.
    if (next_ <= now) next_ = now + period_;
    return true;
}

void Heartbeat::write(pcap_t* handle) {
    pcap_stat now{};
    if (pcap_stats(handle, &now) < 0) return;
    write(now);
}

namespace {
// Wrap-safe differences, as for the drop line: libpcap's counters are 32
// bits.
uint64_t receivedSince(const pcap_stat& from, const pcap_stat& to) {
    return u_int(to.ps_recv - from.ps_recv);
}
uint64_t droppedSince(const pcap_stat& from, const pcap_stat& to) {
    return u_int(to.ps_drop - from.ps_drop) + u_int(to.ps_ifdrop - from.ps_ifdrop);
}
}  // namespace

void Heartbeat::write(const pcap_stat& now) {
    writeInfo("Heartbeat: %" PRIu64 " packets received, %" PRIu64
              " dropped since the last heartbeat",
              carriedReceived_ + receivedSince(reported_, now),
              carriedDropped_ + droppedSince(reported_, now));
    reported_ = now;
    carriedReceived_ = 0;
    carriedDropped_ = 0;
}

void Heartbeat::replaced(pcap_t* old) {
    pcap_stat last{};
    if (pcap_stats(old, &last) < 0) {
        reported_ = pcap_stat{};
        return;
    }
    replaced(last);
}

void Heartbeat::replaced(const pcap_stat& last) {
    carriedReceived_ += receivedSince(reported_, last);
    carriedDropped_ += droppedSince(reported_, last);
    reported_ = pcap_stat{};
}
