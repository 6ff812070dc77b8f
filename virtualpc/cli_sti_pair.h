// A CLI and the STI that follows it with no platform call between them, on
// the real clock outside an interrupt handler: the STI is taken at the
// CLI's machine time, without reading the host's clock again for the few
// instructions the program runs with the flag clear. What comes due
// meanwhile is taken at the next call, with the flag set.
#pragma once

#include <cstdint>

#include "host/line.h"

namespace platform {

class CliStiPair {
 public:
  // A CLI at machine time now, after `taken` interrupts.
  void Cleared(Nanos now, uint64_t taken) {
    at_ = now;
    taken_ = taken;
  }
  // Whether an STI at now, after `taken` interrupts, follows that CLI with
  // nothing between them: the clock has not moved and no handler has run.
  bool Follows(Nanos now, uint64_t taken) const { return now == at_ && taken == taken_; }

 private:
  Nanos at_ = kNever;
  uint64_t taken_ = 0;
};

}  // namespace platform
