/*
 * Accumulates times and byte counts from the reported events, with one object open at a time.
 * Select opens it, DataRequest, Packet and DataEnd measure its transfer, and Close prints its line
 * once it is stored, a different object is selected or Finish runs. A failed pass leaves it open,
 * so selecting it again continues the same line.
 */
#include "trace/summary.h"

namespace trace {

namespace {

// Bytes a second of payload a line carries at baud: ten bits a character.
int64_t LineRate(uint32_t baud) { return baud / 10; }

}  // namespace

void Summary::Select(bool thumbnail, uint32_t number, int64_t us) {
  if (open_ && (thumbnail != thumbnail_ || number != number_)) Close();
  if (!open_) {
    open_ = true;
    thumbnail_ = thumbnail;
    number_ = number;
    size_ = 0;
    packets_ = 0;
    received_ = 0;
    // Passes that failed before this first select count too: after two of them passes_ starts at
    // 3, which prints as 2 retries.
    passes_ = 1 + pendingPasses_;
    pendingPasses_ = 0;
    stored_ = false;
    objectDataUs_ = 0;
    startUs_ = thumbnail || passStartUs_ < 0 ? us : passStartUs_;
  }
  passStartUs_ = -1;
  // Selecting the same object again restarts its bytes but keeps objectDataUs_, so failed passes
  // still lower the rate.
  packets_ = 0;
  received_ = 0;
}

void Summary::DataRequest(int64_t us) {
  dataStartUs_ = us;
  lastAckUs_ = us;
}

void Summary::Packet(int32_t length, int64_t us) {
  ++packets_;
  received_ += length;
  lastAckUs_ = us;
}

void Summary::DataEnd(bool stored, int64_t us) {
  if (dataStartUs_ < 0) return;
  // A stored transfer ends at its last acknowledged packet, or at the request if none came; a
  // failed one lasts until us.
  const int64_t end = stored ? lastAckUs_ : us;
  objectDataUs_ += end - dataStartUs_;
  dataUs_ += end - dataStartUs_;
  dataStartUs_ = -1;
  if (stored && open_) {
    stored_ = true;
    endUs_ = lastAckUs_;
    Close();
  }
}

void Summary::EmptyStored(int64_t us) {
  if (!open_ || dataStartUs_ >= 0 || size_ != 0) return;
  stored_ = true;
  endUs_ = us;
  Close();
}

void Summary::Close() {
  if (!open_) return;
  open_ = false;
  ++objects_;
  if (stored_) {
    ++storedObjects_;
    storedBytes_ += received_;
  }
  if (!out_) return;
  const int64_t end = stored_ ? endUs_ : lastUs_;
  const int64_t time = end - startUs_;
  // At 19200 baud, 9600 bytes in 10 s of data time give 960 bytes/s of 1920, or 50%.
  const int64_t rate = objectDataUs_ > 0 ? received_ * 1000000 / objectDataUs_ : 0;
  out_->Print("%s %lu: %lu bytes, %d packets, %d %s, %d %s, %lld.%03lld s, %lld bytes/s of %lld (%lld%%)%s\n",
              thumbnail_ ? "thumbnail" : "picture", static_cast<unsigned long>(number_),
              static_cast<unsigned long>(size_), packets_, passes_, passes_ == 1 ? "pass" : "passes",
              passes_ - 1, passes_ - 1 == 1 ? "retry" : "retries", static_cast<long long>(time / 1000000),
              static_cast<long long>(time % 1000000 / 1000), static_cast<long long>(rate),
              static_cast<long long>(LineRate(baud_)),
              static_cast<long long>(LineRate(baud_) ? rate * 100 / LineRate(baud_) : 0),
              stored_ ? "" : ", not stored");
}

void Summary::Finish(uint32_t targetBaud) {
  // A transfer still running when the trace ends is counted up to the last time seen, before Close
  // uses its data time.
  if (dataStartUs_ >= 0) DataEnd(false, lastUs_);
  Close();
  if (!out_) return;
  const int64_t total = spansUs_ + (firstUs_ >= 0 ? lastUs_ - firstUs_ : 0);
  auto ms = [](int64_t us) { return static_cast<long long>(us / 1000); };
  // With total in microseconds this is a million times the byte capacity, hence the 1000000 in the
  // efficiency below.
  const int64_t capacity = total * LineRate(targetBaud);
  out_->Print("total: %d stored of %d, %lld bytes in %lld ms; wake-ups %lld ms, pauses %lld ms, data %lld ms; "
              "%d %s; efficiency %lld%%\n",
              storedObjects_, objects_, static_cast<long long>(storedBytes_), ms(total), ms(wakeUs_), ms(pausesUs_),
              ms(dataUs_), retriesTotal_, retriesTotal_ == 1 ? "retry" : "retries",
              static_cast<long long>(capacity > 0 ? storedBytes_ * 100 * 1000000 / capacity : 0));
}

}  // namespace trace
