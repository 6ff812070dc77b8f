// Until when (exclusive) a platform call does nothing but move the clock.
// The board opens the span where everything due has run, up to when its
// devices next need it; anything that may bring work forward invalidates it.
#pragma once

#include <atomic>
#include <limits>

#include "host/signals.h"
#include "wire/line.h"

namespace virtualpc {

using wire::Nanos;

class QuietSpan {
 public:
  // An until that is no span at all.
  static constexpr Nanos kShut = std::numeric_limits<Nanos>::min();

  // A call of cost that ends inside the span: moves now by cost and says so.
  [[gnu::always_inline]] bool Pass(Nanos& now, Nanos cost) const {
    const Nanos target = now + cost;
    if (target < until_.load(std::memory_order_relaxed)) {
      now = target;
      return true;
    }
    return false;
  }

  // Opens the span until then, unless spans are not allowed or a
  // terminating signal came.
  [[gnu::always_inline]] void Open(Nanos until) {
    until_.store(allowed_ && !host::g_terminate ? until : kShut, std::memory_order_relaxed);
  }
  // Ends the span: the next call goes the full way. Safe in a signal handler.
  void Invalidate() { until_.store(kShut, std::memory_order_relaxed); }

  // Whether spans may open at all; invalidates the one there is.
  void Allow(bool allowed) {
    allowed_ = allowed;
    Invalidate();
  }

 private:
  // Atomic only so that a signal handler may store to it: every access is a
  // plain relaxed load or store.
  std::atomic<Nanos> until_{kShut};
  static_assert(std::atomic<Nanos>::is_always_lock_free);
  bool allowed_ = false;
};

}  // namespace virtualpc
