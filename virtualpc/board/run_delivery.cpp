/*
 * Moves from one held run to the next: Start copies the front run's settings into the fields Take
 * reads, and EndRun drops a finished run and starts the one behind it.
 */
#include "virtualpc/board/run_delivery.h"

namespace virtualpc {

void RunDelivery::Clear() {
  runs_.clear();
  run_ = nullptr;
  next_ = kNever;
}

void RunDelivery::NoteLastEnd(size_t from) {
  for (size_t i = runs_.size(); i > from; --i) {
    const WireRun& run = runs_[i - 1];
    if (!run.bytes.empty()) {
      lastEnd_ = run.EndOf(run.bytes.size() - 1);
      return;
    }
  }
}

void RunDelivery::Start() {
  // A run under way keeps its place when TakeFrom adds more.
  if (run_) return;
  while (!runs_.empty() && runs_.front().bytes.empty()) runs_.pop_front();
  if (runs_.empty()) return;
  run_ = &runs_.front();
  index_ = 0;
  size_ = run_->bytes.size();
  next_ = run_->firstEnd;
  bytes_ = run_->bytes.data();
  interval_ = run_->interval;
  baud_ = run_->baud;
  format_ = run_->format;
}

void RunDelivery::EndRun() {
  run_ = nullptr;
  runs_.pop_front();
  next_ = kNever;
  Start();
}

}  // namespace virtualpc
