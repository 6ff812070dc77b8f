// The trace read as the protocol: each sequence the program sent with the
// camera's answer to it, one exchange a line, the anomalies under the line
// they happen on. It keeps the current exchange alone, whatever the
// trace's length.
#pragma once

#include <cstdint>

#include "trace/catalogue.h"
#include "trace/check.h"
#include "trace/output.h"
#include "trace/summary.h"
#include "wire/trace_record.h"

namespace trace {

// A gap the decode shows when it differs from what the pauses and the
// answers explain by more than this: the virtual clock is exact, a real
// clock over a pty or a USB adapter jitters by a few milliseconds.
inline constexpr int64_t kShowToleranceUs = 5000;
// The least silence after which the program's reads give up: 35 of the
// 36 BIOS ticks they count (the first may be nearly over).
inline constexpr int64_t kGiveUpUs = 35 * 54925;

class Decoder : public Violations {
 public:
  enum class Mode : uint8_t { kDecode, kCheck, kSummary };
  Decoder(Output* out, Mode mode) : out_(out), mode_(mode), flow_(this), summary_(mode == Mode::kSummary ? out : nullptr) {}

  void Record(const wire::TraceRecord& r, int64_t line);
  // The end of the input: cut when there was no end line; unterminated
  // when the last line had no line end.
  void Finish(int64_t lastLine, bool unterminated);
  int64_t ViolationCount() const { return violations_; }
  void Violation(int64_t line, const char* text) override;

 private:
  struct Exchange {
    bool open = false;
    Sequence seq;
    bool packet = false;      // a data packet's window
    bool data = false;        // the data request itself (packet 1 follows it)
    uint32_t packetNo = 0;
    uint32_t baud = 0;
    int64_t line = 0, us = 0, lastUs = 0;
    int64_t gap = -1, shown = -1;  // its gap, and the gap the pauses and answer explain
    int64_t readUs = 0;       // when the program's read of the answer began
    int32_t got = 0;
    uint8_t bytes[10] = {};
    int32_t length = -1;      // a packet's payload length, once its head is in
    uint16_t sum = 0;
    uint16_t checksum = 0;
    int64_t headUs = -1, payloadUs = -1, wholeUs = -1, lastRxUs = -1;
    int32_t framing = 0, foreign = 0, late = 0, afterAck = 0;
    int32_t taken = -1;       // characters the read had when it gave up, once a late one came
    uint32_t foreignBaud = 0;
    int64_t framingLine = 0, foreignLine = 0, lateLine = 0, afterLine = 0;
    bool acked = false;
    int64_t ackUs = -1, ackLine = 0, ackGap = -1, ackShown = -1;
    bool lastPacket = false;
    bool reread = false;      // a register query sent again after a reply whose checksum was wrong
    uint32_t firstValue = 0;  // then: the value of that reply
  };
  static constexpr int kNotes = 8;
  struct Note {
    int64_t line;
    char text[160];
  };

  void NewRun(const wire::TraceRecord& r, int64_t line);
  void Sent(const wire::TraceRecord& r, int64_t line);
  void Received(const wire::TraceRecord& r, int64_t line);
  void Whole(const Sequence& s, int64_t line);
  void Open(const Sequence& s, int64_t line, int64_t least);
  void OpenPacket(int64_t us, int64_t line);
  void Close();
  // The answer's size, or -1 for a data packet, 0 for none.
  int32_t Expected(const Exchange& e) const;
  bool AnswerWhole(const Exchange& e) const;
  // Whether a register reply came whole, as the program's read took it,
  // with a register reply's head.
  bool RegisterReplyTaken(const Exchange& e) const;
  int64_t Explained(const Exchange& e, int64_t least) const;
  void Print(const Exchange& e);
  void Flag(int64_t line, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void FlushNotes();
  void Time(int64_t us, char* out) const;
  void Problem(const char* format, ...) __attribute__((format(printf, 2, 3)));

  Output* out_;
  Mode mode_;
  Flow flow_;
  Summary summary_;
  SentReader reader_;
  Exchange ex_;
  Note notes_[kNotes];
  int noteCount_ = 0;
  int64_t dropped_ = 0;
  int64_t violations_ = 0;

  uint32_t lineBaud_ = 19200;  // the program's UART, from the line events
  bool sawLine_ = false;
  bool ended_ = false;
  int64_t prevSeqLastUs_ = -1;  // the last character of the last whole sequence sent
  int64_t packetFirstUs_ = -1, packetFirstLine_ = 0;
  uint32_t packetBaud_ = 0;
  int64_t lastUs_ = 0;
  // After a packet broke off, its remaining characters are skipped: those
  // that follow the one before within this.
  static constexpr int64_t kSkipGapUs = 10000;
  bool skipping_ = false;
  int64_t lastByteUs_ = -1;
  int64_t stray_ = 0, strayLine_ = 0;  // characters before anything was sent
  // The object being received.
  bool objectThumbnail_ = false;
  int64_t objectSize_ = -1, objectGot_ = 0;
  uint32_t lastSize_ = 0;
  bool sizeKnown_ = false;
  int64_t wakeUs_ = -1;         // the wake byte of a wake-up under way
  bool previousWasWake_ = false;
  char problem_[128] = {};      // what failed last, for a pass that fails
};

}  // namespace trace
