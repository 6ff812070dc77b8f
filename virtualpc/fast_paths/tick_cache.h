// The BIOS tick count at machine time now, kept with the span of machine
// time its tick covers, so that most reads take no division. The times it
// is asked about never go back. Without the fast paths every read divides.
#pragma once

#include <cstdint>

#include "platform/bios.h"
#include "virtualpc/clocks/bios_ticks.h"

namespace virtualpc {

class TickCache {
 public:
  TickCache(uint32_t startTicks, bool fast) : startTicks_(startTicks), fast_(fast) {}
  uint32_t Count(Nanos now) {
    Find(now);
    return count_;
  }
  // When the tick after now's begins.
  Nanos NextTick(Nanos now) {
    Find(now);
    return next_;
  }

 private:
  void Find(Nanos now) {
    if (now >= validUntil_) FindNew(now);
  }
  [[gnu::noinline]] void FindNew(Nanos now) {
    const uint64_t k = TicksAt(now);
    count_ = static_cast<uint32_t>((startTicks_ + k) % kTicksPerDay);
    next_ = TickStart(k + 1);
    validUntil_ = fast_ ? next_ : 0;
  }

  uint32_t startTicks_;
  bool fast_;
  uint32_t count_ = 0;
  Nanos next_ = 0;        // when the next tick begins
  Nanos validUntil_ = 0;  // next_, or 0 when every read works it out
};

}  // namespace virtualpc
