// The operator's filter expression, compiled for a capture and installed on
// it: the one way both programs, the reopened capture and the measuring
// tools filter a capture.
#ifndef SURGEWATCH_FILTER_H
#define SURGEWATCH_FILTER_H

#include <pcap/pcap.h>

// A filter expression compiled for one capture handle, with netmask 0 and,
// unless asked otherwise, optimised. The compiled program is freed when
// this goes: an installed filter is libpcap's own copy.
class CompiledFilter {
public:
    // Compiles `filter` for `handle`; compiled() tells whether it did, and
    // pcap_geterr(handle) why not.
    CompiledFilter(pcap_t* handle, const char* filter, bool optimise = true);
    ~CompiledFilter();
    CompiledFilter(const CompiledFilter&) = delete;
    CompiledFilter& operator=(const CompiledFilter&) = delete;

    bool compiled() const { return compiled_; }
    // Whether the compiled program accepts the frame, as libpcap's filter
    // of the handle would; false when it did not compile.
    bool matches(const pcap_pkthdr* header, const u_char* bytes) const {
        return compiled_ && pcap_offline_filter(&program_, header, bytes) != 0;
    }
    // Installs the program on the handle it was compiled for. Answers false
    // when it cannot, pcap_geterr(handle) saying why, and when it did not
    // compile.
    bool install();

private:
    pcap_t* handle_;
    bpf_program program_{};
    bool compiled_;
};

#endif
