// How far the quiet span reaches inside an interrupt handler on the real
// clock. There a handler's call moves the clock by its cost alone while it
// ends no later than the host's time last read and before the device's next
// read is due (RealClock::Service, RealClock::MoveTo): the span covers
// exactly those calls, so that they take the quiet way, as on the virtual
// clock, and come out the same.
#pragma once

#include <algorithm>

#include "virtualpc/fast_paths/quiet_span.h"
#include "wire/line.h"

namespace virtualpc {

using wire::Nanos;

class CatchUpSpan {
 public:
  // The span's end (exclusive) for a handler's calls: QuietSpan::kShut
  // without a paced device or while a wait's read is still to come.
  static constexpr Nanos Until(bool paced, bool readWhenDue, Nanos hostSeen, Nanos nextRead) {
    if (!paced || !readWhenDue) return QuietSpan::kShut;
    return std::min(hostSeen + 1, nextRead);
  }
};

}  // namespace virtualpc
