// The active blackholes on disk, so that a restarted surgewatch-rtbh
// withdraws what expired while it was stopped and announces again what is
// still due. One line per blackhole, "DESTINATION END-OF-HOLD" (a dotted
// IPv4 address or an IPv6 address in its compressed form, Unix seconds),
// and one per FlowSpec rule, "flow
// DESTINATION SOURCE PROTOCOL END-OF-HOLD" (PROTOCOL a number, 0 for any),
// under a comment line.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "policy.h"

namespace rtbh {

struct StateResult {
    std::map<Address, int64_t> active;  // destination -> end of hold
    std::map<FlowRule, int64_t> rules;  // FlowSpec rule -> end of hold
    std::string error;                  // empty when the file was read whole
};
// A file that does not exist holds nothing; any other fault is an error
// naming the file and, for a damaged line, its number.
StateResult loadState(const std::string& path);
// Replaces the file in one step (a temporary file beside it, flushed to the
// disk, renamed over it): after a crash the file is the old or the new one,
// never a mix. Returns an error text, empty on success.
std::string saveState(const std::string& path, const std::map<Address, int64_t>& active,
                      const std::map<FlowRule, int64_t>& rules = {});

}  // namespace rtbh
