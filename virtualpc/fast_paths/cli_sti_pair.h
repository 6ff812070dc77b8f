// A CLI and the STI that follows it with no platform call between them, on
// the real clock outside an interrupt handler: the STI is taken at the
// CLI's machine time, without reading the host's clock again for the few
// instructions the program runs with the flag clear. What comes due
// meanwhile is taken at the next call, with the flag set. No interrupt can
// come between the two: the flag is clear.
#pragma once

#include "wire/line.h"

namespace virtualpc {

using wire::Nanos;
using wire::kNever;

class CliStiPair {
 public:
  // A CLI at machine time now.
  void Cleared(Nanos now) { at_ = now; }
  // Whether an STI at now, made with the flag still clear, follows that
  // CLI with no call between them: the clock has not moved since.
  bool Follows(Nanos now) const { return now == at_; }

 private:
  Nanos at_ = kNever;
};

}  // namespace virtualpc
