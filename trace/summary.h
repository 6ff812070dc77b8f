// The figures of --summary: one line per picture or thumbnail, then the
// totals. docs/trace.md says what each figure means.
#pragma once

#include <cstdint>

#include "trace/output.h"

namespace trace {

class Summary {
 public:
  explicit Summary(Output* out) : out_(out) {}

  // A pass begins (a picture's first wake-up, or a thumbnail's select).
  void PassStart(int64_t us) { if (passStartUs_ < 0) passStartUs_ = us; }
  // The program selects picture number of kind (thumbnail or not).
  void Select(bool thumbnail, uint32_t number, int64_t us);
  void Size(uint32_t size) { size_ = size; }
  void DataRequest(int64_t us);
  // A data packet of length payload bytes acknowledged at us.
  void Packet(int32_t length, int64_t us);
  // The transfer ends: stored or not.
  void DataEnd(bool stored, int64_t us);
  // The object's size was 0: it is stored at us, with no data asked for.
  void EmptyStored(int64_t us);
  void PassFailed() {
    ++retriesTotal_;
    passStartUs_ = -1;
    if (open_ && !stored_) {
      ++passes_;
    } else {
      ++pendingPasses_;
    }
  }
  // The pauses of one step: the least gap the program's code allows
  // before it, and the gap there was.
  void Pause(int64_t least, int64_t gap) { pausesUs_ += gap < least ? gap : least; }
  void Wake(int64_t us) { wakeUs_ += us; }
  void Line(uint32_t baud) { baud_ = baud; }
  // Every line's time: a time that goes back starts another run, whose
  // span adds to the total.
  void Time(int64_t us) {
    if (firstUs_ < 0) firstUs_ = us;
    if (us < lastUs_) {
      spansUs_ += lastUs_ - firstUs_;
      firstUs_ = us;
    }
    lastUs_ = us;
  }
  void Finish(uint32_t targetBaud);

 private:
  void Close();
  Output* out_;
  bool open_ = false;
  bool thumbnail_ = false;
  uint32_t number_ = 0;
  uint32_t size_ = 0;
  int32_t packets_ = 0;
  int64_t received_ = 0;
  int passes_ = 0;
  bool stored_ = false;
  int64_t startUs_ = -1, endUs_ = -1, dataStartUs_ = -1, lastAckUs_ = -1;
  int64_t objectDataUs_ = 0;  // this object's time in data, its failed passes' too
  uint32_t baud_ = 19200;
  int64_t passStartUs_ = -1;
  int64_t firstUs_ = -1, lastUs_ = -1;
  int64_t spansUs_ = 0;  // the spans of the runs before this one
  int64_t wakeUs_ = 0, pausesUs_ = 0, dataUs_ = 0;
  int64_t storedBytes_ = 0;
  int pendingPasses_ = 0;  // failed passes before the object's first select
  int objects_ = 0, storedObjects_ = 0, retriesTotal_ = 0;
};

}  // namespace trace
