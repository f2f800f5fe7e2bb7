/*
 * Compiles a filter for one handle with netmask 0, frees the program only if it compiled, and
 * installs it only then.
 */
#include "capture/filter.h"

namespace {
constexpr bpf_u_int32 kFilterNetmask = 0;
}  // namespace

CompiledFilter::CompiledFilter(pcap_t* handle, const char* filter, bool optimise)
    : handle_(handle),
      compiled_(pcap_compile(handle, &program_, filter, optimise ? 1 : 0, kFilterNetmask) == 0) {}

CompiledFilter::~CompiledFilter() {
    if (compiled_) pcap_freecode(&program_);
}

bool CompiledFilter::install() { return compiled_ && pcap_setfilter(handle_, &program_) == 0; }
