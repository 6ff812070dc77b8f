// The runs of characters a line hands over (WireRun), given out one
// character at a time, each when it ends on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "host/line.h"

namespace platform {

class RunDelivery {
 public:
  // The next character ends then; kNever: there is none.
  Nanos Next() const { return next_; }

  struct Char {
    uint8_t value;
    Nanos end;
    uint32_t baud;
    uint8_t format;
  };
  // The next character, which must exist; the one after it becomes next.
  Char Take() {
    const Char c{bytes_[index_], next_, baud_, format_};
    if (++index_ < size_) {
      next_ += interval_;
    } else {
      EndRun();
    }
    return c;
  }

  // Takes what line has handed over, behind the runs already held.
  void TakeFrom(Line& line) {
    line.TakeRuns(runs_);
    Start();
  }
  // Drops every run held.
  void Clear();

 private:
  // With no run under way, the first of those held begins.
  void Start();
  [[gnu::noinline]] void EndRun();

  std::deque<WireRun> runs_;
  const WireRun* run_ = nullptr;  // the run under way, the first in runs_
  size_t index_ = 0;              // its next character
  size_t size_ = 0;
  // run_'s bytes and settings, for the per-character path.
  const uint8_t* bytes_ = nullptr;
  Nanos interval_ = 0;
  uint32_t baud_ = 0;
  uint8_t format_ = 0;
  Nanos next_ = kNever;
};

}  // namespace platform
