// The program's side of a trace held against the program's flow: which
// sequence may follow which (the speed switch, the picture passes with
// their retries and re-switch, the thumbnail walk), at which speed, and
// after how many step pauses. docs/trace.md lists the rules.
#pragma once

#include <cstdint>

#include "trace/catalogue.h"
#include "trace/programs.h"

namespace trace {

// Where violations go, each with the trace line it is on.
class Violations {
 public:
  virtual ~Violations() = default;
  virtual void Violation(int64_t line, const char* text) = 0;
};

// A sent character may come this much sooner than its pause allows before
// it counts as too early: the virtual clock is exact, a real one stamps
// within a fraction of this.
inline constexpr int64_t kCheckToleranceUs = 1000;
// The 2 ms before every byte sent.
inline constexpr int64_t kBytePauseUs = 2000;

class Flow {
 public:
  explicit Flow(Violations* violations) : violations_(violations) {}

  // Every character sent, before the sequence it completes: checks its
  // speed and, inside a packet, its 2 ms.
  void SentByte(int64_t line, int64_t us, uint32_t baud, bool inPacket);
  // A character that fits no sequence of the catalogue.
  void Wrong(int64_t line, const char* why, bool inPacket = false);
  // A whole sequence, whose first character was at firstUs on firstLine;
  // lastSentUs is the previous character sent (-1: none). Returns the
  // least gap the program's code allows before it (0 for the first).
  int64_t Sequence(int64_t firstLine, int64_t firstUs, const trace::Sequence& s, uint32_t baud,
                   int64_t lastSentUs);
  // A "= line" event: the program's UART at baud from then on.
  void Line(int64_t line, uint32_t baud);
  // The end line; pending: a packet was begun and not sent whole.
  void End(int64_t line, bool signalled, int status, bool pending);
  // The trace stopped without an end line.
  void Cut(bool pending);

  // What the decoder read of the camera's answers, as the program took it.
  void SetCount(uint32_t count) { count_ = count; counted_ = true; }
  void SetObjectComplete(bool complete) { objectComplete_ = complete; }
  // The register reply the program read last, before each sequence sent:
  // whether it came whole as a register reply, whether its checksum is
  // right, and its value.
  void SetReply(bool whole, bool sumRight, uint32_t value) {
    replyWhole_ = whole;
    replySumRight_ = sumRight;
    replyValue_ = value;
  }

  const Program* program() const { return program_; }
  int64_t StepUs() const { return program_ ? program_->stepUs : ShortestStepUs(); }
  bool Thumbnails() const { return mode_ == Mode::kThumbnails; }
  bool Pictures() const { return mode_ == Mode::kPictures; }
  // The speed the program sends at now, as its flow has it.
  uint32_t ProgramBaud() const { return baud_; }
  // How many picture passes have failed so far.
  int Failures() const { return failures_; }
  // Set when the last sequence began a new pass after a failed one.
  bool PassFailed() const { return passFailed_; }
  bool Ended() const { return state_ == State::kEnded; }
  int CountTries() const { return countTries_; }
  // Still in the speed switch the run begins with.
  bool Initializing() const {
    const State s = state_ == State::kEnded ? before_ : state_;
    return s == State::kStart || s == State::kInitWake || s == State::kInitSet2;
  }

 private:
  enum class Mode : uint8_t { kUnknown, kPictures, kThumbnails };
  enum class State : uint8_t {
    kStart, kInitWake, kInitSet2, kInitTarget,
    kCount, kCounted, kWake, kSpeed, kStatus, kStatusAck, kSelect, kSize, kSizeAck, kData, kClose,
    kRecoverWake, kRecoverSet2, kRecoverTarget,
    kTOpen, kTOpenAck, kTCount, kTCountAck, kTStatus, kTStatusAck, kTSelect, kTSize, kTSizeAck, kTData,
    kTError, kTErrorAck, kTEnd,
    kBroken, kEnded,
  };
  // The sequences as the flow tells them apart.
  enum class Kind : uint8_t {
    kWake, kAck, kSpeed2, kSpeedTarget, kSpeed0, kSpeedOther, kSelect,
    kCount, kPictureSize, kThumbnailSize, kStatus, kError, kPictureData, kThumbnailData, kOther, kBreak,
  };
  Kind KindOf(const trace::Sequence& s, uint32_t baud);
  // The next state after kind in the current state, with the least number
  // of step pauses before it; false when the flow has no such step.
  bool Next(Kind kind, const trace::Sequence& s, uint32_t baud, int64_t line, State* next, int* steps);
  void Fail(int64_t line);
  void Resync(Kind kind, const trace::Sequence& s, uint32_t baud, int64_t line);
  void Say(int64_t line, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // A register reply whose checksum is wrong is asked for once more, and
  // the two readings are taken when the second's checksum is right or
  // both carry one value: whether the last reply may be asked again, and
  // whether the two readings are refused.
  bool MayReread() const { return replyWhole_ && !replySumRight_ && !reread_; }
  bool RereadRefused() const { return reread_ && replyWhole_ && !replySumRight_ && replyValue_ != firstValue_; }
  // Says so when the program goes on with a reply it should have asked
  // again, or with two readings it should have refused.
  void CheckTaken(int64_t line, const char* what);

  Violations* violations_;
  bool quiet_ = false;  // Resync tries states without a word
  bool lost_ = false;   // a packet broke off: the next sequence may not fit
  // The switch's last wake byte went out at this program's own speed.
  const Program* initProbe_ = nullptr;
  State state_ = State::kStart;
  State before_ = State::kStart;  // the state the end came in
  Mode mode_ = Mode::kUnknown;
  const Program* program_ = nullptr;
  uint32_t baud_ = 19200;  // the speed the program sends at
  bool recoverSet2_ = false;
  bool initSet2_ = false;
  bool dataAcked_ = false;  // in kData/kTData: a packet was acknowledged
  int countTries_ = 0;
  int failures_ = 0;
  bool passFailed_ = false;
  uint32_t picture_ = 0;   // the picture being fetched (0: not yet known)
  uint32_t count_ = 0;
  bool counted_ = false;
  bool objectComplete_ = false;
  int64_t lastByteUs_ = -1;
  bool replyWhole_ = false, replySumRight_ = true;
  uint32_t replyValue_ = 0;
  bool reread_ = false;      // the register query last sent asks again
  bool rereadNow_ = false;   // the sequence being checked is such a query
  uint32_t firstValue_ = 0;  // the value of the reading before it
};

}  // namespace trace
