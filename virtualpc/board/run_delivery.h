// The runs of characters a line hands over (WireRun), given out one
// character at a time, each when it ends on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "wire/line.h"

namespace virtualpc {

using wire::Line;
using wire::Nanos;
using wire::WireRun;
using wire::WireChar;
using wire::kNever;

class RunDelivery {
 public:
  // The next character ends then; kNever: there is none.
  Nanos Next() const { return next_; }

  // The next character, which must exist; the one after it becomes next.
  WireChar Take() {
    WireChar c;
    c.value = bytes_[index_];
    c.endNs = next_;
    c.baud = baud_;
    c.format = format_;
    if (++index_ < size_) {
      next_ += interval_;
    } else {
      EndRun();
    }
    return c;
  }

  // When the last character held ends; kNever: there is none.
  Nanos LastEnd() const { return next_ == kNever ? kNever : lastEnd_; }

  // Takes what line has handed over, behind the runs already held.
  void TakeFrom(Line& line) {
    const size_t held = runs_.size();
    line.TakeRuns(runs_);
    if (runs_.size() != held) NoteLastEnd(held);
    Start();
  }
  // Drops every run held.
  void Clear();

 private:
  // With no run under way, the first of those held begins.
  void Start();
  [[gnu::noinline]] void EndRun();
  // The last of the runs from index `from` on with characters ends last.
  [[gnu::noinline]] void NoteLastEnd(size_t from);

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
  Nanos lastEnd_ = kNever;  // of the last character held, while next_ is not kNever
};

}  // namespace virtualpc
