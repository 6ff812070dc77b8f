/*
 * Walks a state machine over what a program sent to the camera and reports the sequences its flow
 * would not send there, would send later or would send at another speed. The caller passes the
 * last reply in with SetReply before it hands over the next sequence. Sequence classifies that one
 * with KindOf, gets the following state and the number of step pauses from Next, then checks speed
 * and gap. After a step that does not fit, the state moves to where the sequence belongs if its
 * kind tells. One Flow serves one run, since failures, tries and the chosen program last as long
 * as the object.
 */
#include "trace/check.h"

#include <cstdarg>
#include <cstdio>

#include "camera/protocol.h"

namespace trace {

namespace {

// The program's power-on speed and the one it switches the camera to first.
constexpr uint32_t kInitialBaud = 19200;
// The program fetches at most this many thumbnails (camera/thumbnails.h).
constexpr uint32_t kMostThumbnails = 32767;
// The first count query sets countTries_ to 1, so the tenth brings it to 10 and passes, and the
// eleventh makes it 11 and is reported.
constexpr int kCountTries = 10;
// Compared with the failures of the whole run: a picture that succeeds in between does not set
// failures_ back.
constexpr int kPasses = 10;

// The program whose line speed after the switch is baud, or null.
const Program* ProgramForTargetBaud(uint32_t baud) {
  // Looped by reference because callers keep the pointer in initProbe_ and program_: it must point
  // at the table's entry, not at a copy that ends with the loop.
  for (const Program& p : kPrograms)
    if (p.targetBaud == baud) return &p;
  return nullptr;
}

}  // namespace

// Formats one violation and hands it on with its trace line. The text lives in this call's buffer,
// so it is valid only while Violation runs, and vsnprintf cuts anything beyond 255 characters.
void Flow::Say(int64_t line, const char* format, ...) {
  char text[256];
  if (quiet_) return;
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  violations_->Violation(line, text);
}

// Only a character inside a packet is held to the 2 ms here; the gap before a packet's first one
// is checked in Sequence together with the step pauses. With 1000 us of tolerance a gap of 999 us
// is reported and one of 1000 us passes. The time is stored in both cases, so the next character
// has its predecessor.
void Flow::SentByte(int64_t line, int64_t us, uint32_t, bool inPacket) {
  if (inPacket && lastByteUs_ >= 0 && us - lastByteUs_ < kBytePauseUs - kCheckToleranceUs) {
    Say(line, "sent %.3f ms after the character before it: the program pauses 2 ms before each",
        static_cast<double>(us - lastByteUs_) / 1000);
  }
  lastByteUs_ = us;
}

// A packet that broke off may have been the speed 2 request, which then does not reach Sequence.
// lost_ lets Next accept the target speed without having seen it.
void Flow::Wrong(int64_t line, const char* why, bool inPacket) {
  Say(line, "%s", why);
  if (inPacket) lost_ = true;
}

// Values 2 and 0 are tested before the target speed, so they keep their own kinds whatever the
// program is.
Flow::Kind Flow::KindOf(const trace::Sequence& s, uint32_t) {
  switch (s.ask) {
    case Ask::kWake: return Kind::kWake;
    case Ask::kAck: return Kind::kAck;
    case Ask::kBreak: return Kind::kBreak;
    case Ask::kSelect: return Kind::kSelect;
    case Ask::kSpeed:
      if (s.code == 2) return Kind::kSpeed2;
      if (s.code == 0) return Kind::kSpeed0;
      // Until the program is known, the speed value of any program counts as a target. Once
      // program_ is set only its own value does, and another program's speed becomes kSpeedOther,
      // which no state accepts.
      if (program_ ? s.code == program_->targetValue : ProgramForSpeedValue(s.code) != nullptr)
        return Kind::kSpeedTarget;
      return Kind::kSpeedOther;
    case Ask::kRegister:
      switch (s.code) {
        case kRegisterPictureCount: return Kind::kCount;
        case kRegisterPictureSize: return Kind::kPictureSize;
        case kRegisterThumbnailSize: return Kind::kThumbnailSize;
        case kRegisterStatus: return Kind::kStatus;
        case kRegisterError: return Kind::kError;
        default: return Kind::kOther;
      }
    case Ask::kObject: return s.code == kObjectPicture ? Kind::kPictureData : Kind::kThumbnailData;
  }
  return Kind::kOther;
}

// Counts a failed pass. passFailed_ stays set only until the next call of Sequence, which clears
// it first, so a caller must read PassFailed right after the sequence that caused it.
void Flow::Fail(int64_t) {
  ++failures_;
  passFailed_ = true;
}

// Called where the flow goes on using a reply. The two cases exclude each other through reread_: a
// first bad reading should have been asked again, a second one is refused only if its value
// differs from the first.
void Flow::CheckTaken(int64_t line, const char* what) {
  if (MayReread()) Say(line, "%s with a wrong checksum taken: the program asks for it again", what);
  else if (RereadRefused())
    Say(line, "two readings of %s, both with wrong checksums, that disagree, taken: the program refuses them", what);
}

// One step of the flow. On a match it fills *next and *steps and returns true; state_ itself is
// left for the caller to change, because Sequence still needs the old state for its speed checks.
// A break out of the switch means no match, and then *next and *steps are untouched. Side effects
// such as picture_, mode_ and the failure count are made here.
bool Flow::Next(Kind k, const trace::Sequence& s, uint32_t baud, int64_t line, State* next, int* steps) {
  const uint32_t target = program_ ? program_->targetBaud : 0;
  auto go = [&](State st, int n) {
    *next = st;
    *steps = n;
    return true;
  };
  // The same query once more, after the ACK of a reply whose checksum is
  // wrong and a pause.
  auto again = [&](State st) {
    // Keeps the first reading's value before the second arrives and overwrites replyValue_;
    // RereadRefused compares the two. Sequence turns rereadNow_ into reread_ afterwards.
    if (!quiet_) {
      rereadNow_ = true;
      firstValue_ = replyValue_;
    }
    return go(st, 1);
  };
  switch (state_) {
    case State::kStart:
      if (k == Kind::kWake) return go(State::kInitWake, 0);
      break;
    case State::kInitWake:
      if (k == Kind::kWake) return go(State::kInitWake, 1);
      // The camera answered a wake byte at the program's own speed: left
      // there by a run before, it needs no switch.
      if (initProbe_ && (k == Kind::kCount || k == Kind::kStatus)) {
        // No speed request was sent on this path, so the program is known only from the speed of
        // the last wake byte. The first query then tells the mode: status for thumbnails, count
        // for pictures.
        program_ = initProbe_;
        if (k == Kind::kStatus) {
          mode_ = Mode::kThumbnails;
          return go(State::kTOpen, 1);
        }
        mode_ = Mode::kPictures;
        countTries_ = 1;
        return go(State::kCount, 1);
      }
      if (k == Kind::kSpeed2) {
        // Remembered because a wake byte follows speed 2 and leads back to kInitWake, where the
        // target speed is accepted only after it: wake, speed 2, wake, target.
        initSet2_ = true;
        return go(State::kInitSet2, 1);
      }
      if (k == Kind::kSpeedTarget && (initSet2_ || lost_)) {
        // Set once and then kept, so a later attempt at the switch must name the same program's
        // speed.
        if (!program_) program_ = ProgramForSpeedValue(s.code);
        return go(State::kInitTarget, 1);
      }
      break;
    case State::kInitSet2:
      if (k == Kind::kWake) return go(State::kInitWake, 2);
      break;
    case State::kInitTarget:
      if (k == Kind::kCount) {
        mode_ = Mode::kPictures;
        countTries_ = 1;
        return go(State::kCount, 2);
      }
      if (k == Kind::kStatus) {
        mode_ = Mode::kThumbnails;
        return go(State::kTOpen, 2);
      }
      break;
    case State::kCount:
      if (k == Kind::kCount) {
        // A count query straight after another one, with no ACK between, is a new try and uses up
        // one of the ten.
        if (++countTries_ > kCountTries) Say(line, "a count query after ten tries: the program gives up after ten");
        return go(State::kCount, 2);
      }
      if (k == Kind::kAck) return go(State::kCounted, 2);
      break;
    case State::kCounted:
      // Asked first, because one re-reading belongs to the same try and leaves countTries_ alone.
      // Only when both readings are refused does the next query count as a new try.
      if (k == Kind::kCount && MayReread()) return again(State::kCount);
      // Two readings refused: the next try, after a pause.
      if (k == Kind::kCount && RereadRefused()) {
        if (++countTries_ > kCountTries) Say(line, "a count query after ten tries: the program gives up after ten");
        return go(State::kCount, 1);
      }
      if (k == Kind::kWake) {
        CheckTaken(line, "a count reply");
        return go(State::kWake, 0);
      }
      break;
    case State::kWake:
      // The baud != target test keeps a program whose own speed is 19200 out of the re-switch: for
      // it this is a plain repeated wake byte.
      if (k == Kind::kWake && baud == kInitialBaud && baud != target) {
        // No NAK at the target speed and a quiet line: the re-switch.
        Fail(line);
        // Cleared on entry so that each re-switch has to send speed 2 again before its target
        // speed is accepted.
        recoverSet2_ = false;
        return go(State::kRecoverWake, 1);
      }
      if (k == Kind::kWake) return go(State::kWake, 1);
      if (k == Kind::kSpeedTarget) return go(State::kSpeed, 1);
      break;
    case State::kSpeed:
      if (k == Kind::kStatus) return go(State::kStatus, 2);
      // A wake byte in the middle of a pass means the program gave the pass up and starts over.
      // Fail runs before go through the comma, and the value returned is that of go.
      if (k == Kind::kWake) return Fail(line), go(State::kWake, 1);
      break;
    case State::kStatus:
      if (k == Kind::kAck) return go(State::kStatusAck, 2);
      if (k == Kind::kWake) return Fail(line), go(State::kWake, 1);
      break;
    case State::kStatusAck:
      if (k == Kind::kStatus && MayReread()) return again(State::kStatus);
      if (k == Kind::kWake && RereadRefused()) return Fail(line), go(State::kWake, 1);
      if (k == Kind::kSelect) {
        CheckTaken(line, "a status reply");
        // picture_ is 0 until the first select, which may therefore name any picture up to the
        // count. Later selects must repeat the number after a failed pass or follow the increment
        // made in kClose.
        if (picture_ != 0 && s.picture != picture_) {
          Say(line, "select %lu: the program is fetching picture %lu", static_cast<unsigned long>(s.picture),
              static_cast<unsigned long>(picture_));
        } else if (counted_ && s.picture > count_) {
          Say(line, "select %lu: the camera holds %lu pictures", static_cast<unsigned long>(s.picture),
              static_cast<unsigned long>(count_));
        }
        // Taken over even when it was wrong, so one odd select is not reported again on each
        // retry.
        picture_ = s.picture;
        return go(State::kSelect, 1);
      }
      break;
    case State::kSelect:
      if (k == Kind::kPictureSize) return go(State::kSize, 2);
      if (k == Kind::kWake) return Fail(line), go(State::kWake, 1);
      break;
    case State::kSize:
      if (k == Kind::kAck) return go(State::kSizeAck, 2);
      break;
    case State::kSizeAck:
      if (k == Kind::kPictureSize && MayReread()) return again(State::kSize);
      if (k == Kind::kPictureData || k == Kind::kSpeedTarget) CheckTaken(line, "a size reply");
      if (k == Kind::kPictureData) {
        // Both flags describe one object. Left over from the picture before, they would let a
        // closing speed request pass with no data acknowledged.
        dataAcked_ = false;
        objectComplete_ = false;
        return go(State::kData, 0);
      }
      // An empty picture has no data to ask for: its file is stored, and
      // the closing speed request follows the pause.
      if (k == Kind::kSpeedTarget) {
        objectComplete_ = true;
        return go(State::kClose, 1);
      }
      if (k == Kind::kWake) return Fail(line), go(State::kWake, 0);
      break;
    case State::kData:
      if (k == Kind::kAck) {
        dataAcked_ = true;
        // Five steps lie before each packet's ACK; Decoder::Explained adds up the same five as 2,
        // 2 and 1.
        return go(State::kData, 5);
      }
      if (k == Kind::kWake) return Fail(line), go(State::kWake, 2);
      // Without an acknowledged packet a speed request does not fit here at all; with one it fits,
      // but is reported if the caller has not marked the object complete.
      if (k == Kind::kSpeedTarget && dataAcked_) {
        if (!objectComplete_) Say(line, "the closing speed request before the picture came whole");
        return go(State::kClose, 1);
      }
      break;
    case State::kClose:
      if (k == Kind::kWake) {
        // Only a closed pass moves on to the next picture; a failed one reaches kWake with
        // picture_ unchanged, so the same number is expected again. 0 stays 0, as it means not yet
        // known.
        if (picture_ != 0) ++picture_;
        return go(State::kWake, 2);
      }
      break;
    case State::kRecoverWake:
      // Must come before the plain repeat below: the speed alone tells that the re-switch was left
      // and the program is back at its own speed.
      if (k == Kind::kWake && baud != kInitialBaud) return go(State::kWake, 1);
      if (k == Kind::kWake) return go(State::kRecoverWake, 1);
      if (k == Kind::kSpeed2) {
        recoverSet2_ = true;
        return go(State::kRecoverSet2, 1);
      }
      if (k == Kind::kSpeedTarget && recoverSet2_) return go(State::kRecoverTarget, 1);
      break;
    case State::kRecoverSet2:
      if (k == Kind::kWake) return go(State::kRecoverWake, 2);
      break;
    case State::kRecoverTarget:
      if (k == Kind::kWake) return go(State::kWake, 2);
      break;
    case State::kTOpen:
      if (k == Kind::kAck) return go(State::kTOpenAck, 1);
      break;
    case State::kTOpenAck:
      if (k == Kind::kCount) return go(State::kTCount, 1);
      break;
    case State::kTCount:
      if (k == Kind::kAck) return go(State::kTCountAck, 2);
      break;
    case State::kTCountAck:
      if (k == Kind::kCount && MayReread()) return again(State::kTCount);
      if (k == Kind::kStatus) {
        CheckTaken(line, "a count reply");
        return go(State::kTStatus, 0);
      }
      break;
    case State::kTStatus:
      if (k == Kind::kAck) return go(State::kTStatusAck, 2);
      break;
    case State::kTStatusAck:
    case State::kTErrorAck: {
      const int n = state_ == State::kTStatusAck ? 0 : 1;
      // A count of 40000 gives 32767 here, so select 32767 passes and 32768 is reported. Without a
      // count it is 0, and the tests that use it are skipped.
      const uint32_t walked = counted_ ? (count_ < kMostThumbnails ? count_ : kMostThumbnails) : 0;
      if (k == Kind::kSelect) {
        // picture_ starts at 0, so the walk must begin with 1 and go up by one; a thumbnail is not
        // fetched twice.
        if (s.picture != picture_ + 1) {
          Say(line, "select %lu: the thumbnail walk is at %lu", static_cast<unsigned long>(s.picture),
              static_cast<unsigned long>(picture_ + 1));
        } else if (counted_ && s.picture > walked) {
          Say(line, "select %lu: the camera holds %lu pictures", static_cast<unsigned long>(s.picture),
              static_cast<unsigned long>(count_));
        }
        picture_ = s.picture;
        return go(State::kTSelect, n);
      }
      if (k == Kind::kSpeed0) {
        // With a count of 0 the walk may close at once, since picture_ and walked are both 0.
        if (counted_ && picture_ < walked)
          Say(line, "the closing speed request after %lu of %lu thumbnails", static_cast<unsigned long>(picture_),
              static_cast<unsigned long>(walked));
        return go(State::kTEnd, n);
      }
      break;
    }
    case State::kTSelect:
      if (k == Kind::kThumbnailSize) return go(State::kTSize, 2);
      break;
    case State::kTSize:
      if (k == Kind::kAck) return go(State::kTSizeAck, 2);
      break;
    case State::kTSizeAck:
      if (k == Kind::kThumbnailSize && MayReread()) return again(State::kTSize);
      // A thumbnail's data is asked for before a refused size ends the
      // run; only an empty one's error query shows the size taken.
      if (k == Kind::kError) CheckTaken(line, "a size reply");
      else if (k == Kind::kThumbnailData && MayReread()) CheckTaken(line, "a size reply");
      if (k == Kind::kThumbnailData) {
        dataAcked_ = false;
        return go(State::kTData, 1);
      }
      // An empty thumbnail: no data request, the error query next.
      if (k == Kind::kError) return go(State::kTError, 1);
      break;
    case State::kTData:
      if (k == Kind::kAck) {
        // The first packet's ACK comes one step sooner than the later ones: 4 steps, then 5.
        // dataAcked_ tells them apart, so it is read before it is set.
        const int n = dataAcked_ ? 5 : 4;
        dataAcked_ = true;
        return go(State::kTData, n);
      }
      if (k == Kind::kError) return go(State::kTError, 1);
      break;
    case State::kTError:
      if (k == Kind::kAck) return go(State::kTErrorAck, 2);
      break;
    // Nothing may follow the closing speed request; the other two states are already dealt with in
    // Sequence.
    case State::kTEnd:
    case State::kBroken:
    case State::kEnded:
      break;
  }
  return false;
}

int64_t Flow::Sequence(int64_t firstLine, int64_t firstUs, const trace::Sequence& s, uint32_t baud,
                       int64_t lastSentUs) {
  passFailed_ = false;
  char name[64];
  SequenceName(s, name, sizeof name);
  if (state_ == State::kEnded) {
    Say(firstLine, "%s after the program's end", name);
    return 0;
  }
  if (state_ == State::kBroken) {
    Say(firstLine, "%s after the break: the break is the last thing the program sends", name);
    return 0;
  }
  // The re-switch at 19200 baud is the end of the pass that failed, the
  // tenth too; only a pass after the tenth is one too many.
  const bool recovering = (state_ == State::kRecoverWake || state_ == State::kRecoverSet2) && baud == kInitialBaud;
  // Tested before Next, so the sequence that brings the tenth failure is not itself reported, only
  // what comes after it.
  if (failures_ >= kPasses && mode_ == Mode::kPictures && !recovering) {
    Say(firstLine, "%s after ten failed passes: the program gives up after ten", name);
  }
  const Kind kind = KindOf(s, baud);
  // The break goes out at its own speed at whatever point the run stops, so neither order, speed
  // nor gap is checked.
  if (kind == Kind::kBreak) {
    state_ = State::kBroken;
    return 0;
  }
  // The speed each sends at: the re-switch's wake-ups at 19200 baud are
  // told apart by it, so it is checked in Next for them.
  const uint32_t before = baud_;
  State next = state_;
  int steps = 0;
  rereadNow_ = false;
  const bool fits = Next(kind, s, baud, firstLine, &next, &steps);
  // A re-reading lasts until the sequence after its ACK.
  if (rereadNow_) reread_ = true;
  else if (kind != Kind::kAck) reread_ = false;
  // Speed and gap are not checked for a sequence out of place, since the state they depend on is
  // unknown. Wake bytes, ACKs, counts and status queries fit several states and leave the state as
  // it is.
  if (!fits) {
    Say(firstLine, "%s where the program sends no such thing", name);
    // Pick up the flow again where this sequence is the only one to fit.
    switch (kind) {
      case Kind::kSelect: next = mode_ == Mode::kThumbnails ? State::kTSelect : State::kSelect; break;
      case Kind::kPictureSize: next = State::kSize; break;
      case Kind::kPictureData: next = State::kData; break;
      case Kind::kThumbnailSize: next = State::kTSize; break;
      case Kind::kThumbnailData: next = State::kTData; break;
      case Kind::kError: next = State::kTError; break;
      case Kind::kSpeed0: next = State::kTEnd; break;
      default: break;
    }
    if (kind == Kind::kSelect) picture_ = s.picture;
    state_ = next;
    return 0;
  }
  // The speed the program sends at after this sequence.
  const uint32_t target = program_ ? program_->targetBaud : before;
  // state_ is still the state before this sequence here, which the tests below rely on.
  bool baudOk = baud == before;
  if (kind == Kind::kWake && state_ == State::kWake && baud == kInitialBaud) baudOk = true;
  if (kind == Kind::kWake && state_ == State::kRecoverWake && baud == target) baudOk = true;
  // The switch's second attempt may look for the camera first with one
  // wake byte at the program's own speed, then go on at 19200 baud.
  const bool initWake = kind == Kind::kWake && state_ == State::kInitWake;
  const Program* probe = initWake && baud != kInitialBaud ? ProgramForTargetBaud(baud) : nullptr;
  if (probe || (initWake && baud == kInitialBaud)) baudOk = true;
  if (initWake) initProbe_ = probe;
  if (!baudOk) {
    Say(firstLine, "%s sent at %lu baud: the program's line runs at %lu", name, static_cast<unsigned long>(baud),
        static_cast<unsigned long>(before));
    // Takes over the speed seen, so that one wrong speed is not reported again for each sequence
    // after it.
    baud_ = baud;
  }
  if (kind == Kind::kWake) baud_ = baud == kInitialBaud || baud == target || probe ? baud : baud_;
  // The speed request itself still goes out at the old speed; only what follows it runs at the
  // target. Next may have set program_ just now, so target was read after that call.
  if (next == State::kInitTarget || next == State::kRecoverTarget) baud_ = target;
  const bool first = state_ == State::kStart;
  state_ = next;
  // With 2 steps of 10000 us, for example, least is 22000 us: a gap of 20999 us is reported and
  // one of 21000 us passes.
  const int64_t least = first || lastSentUs < 0 ? 0 : steps * StepUs() + kBytePauseUs;
  if (!first && lastSentUs >= 0 && firstUs - lastSentUs < least - kCheckToleranceUs) {
    Say(firstLine, "%s %.3f ms after the last character sent: the program pauses at least %.3f ms here", name,
        static_cast<double>(firstUs - lastSentUs) / 1000, static_cast<double>(least) / 1000);
  }
  return least;
}

void Flow::Resync(Kind kind, const trace::Sequence& s, uint32_t baud, int64_t line) {
  // The first state of the run's mode that takes this sequence, so that
  // one violation is not followed by all the steps after it.
  quiet_ = true;
  const State from = state_;
  for (int i = 0; i <= static_cast<int>(State::kTEnd); ++i) {
    const State st = static_cast<State>(i);
    const bool thumbnailState = st >= State::kTOpen;
    const bool pictureState = st >= State::kCount && st < State::kTOpen;
    if ((mode_ == Mode::kPictures && thumbnailState) || (mode_ == Mode::kThumbnails && pictureState)) continue;
    if (mode_ == Mode::kUnknown && st > State::kInitTarget) continue;
    state_ = st;
    State next;
    int steps;
    if (Next(kind, s, baud, line, &next, &steps)) {
      state_ = next;
      quiet_ = false;
      if (kind == Kind::kSelect) picture_ = s.picture;
      return;
    }
  }
  state_ = from;
  quiet_ = false;
}

void Flow::Line(int64_t, uint32_t) {}

// Judges the run by the state it stopped in. A signal or status 2 or 3 may cut a packet short, so
// a pending one is reported only for other endings.
void Flow::End(int64_t line, bool signalled, int status, bool pending) {
  const bool early = signalled || status == 2 || status == 3;
  if (pending && !early) Say(line, "the program ended in the middle of a packet with status %d", status);
  if (state_ == State::kBroken && !signalled && status == 0)
    Say(line, "a run that completed sends no break");
  // Status 0 fits only after the count's ACK, a picture's closing speed request or the end of the
  // thumbnail walk; a break is reported above already.
  if (!signalled && status == 0 && state_ != State::kCounted && state_ != State::kClose &&
      state_ != State::kTEnd && state_ != State::kBroken) {
    Say(line, "the run ends with status 0 where the download is not complete");
  }
  // Kept so that Initializing still answers for the state before the end, which Decoder::Record
  // asks after calling End.
  before_ = state_;
  state_ = State::kEnded;
}

void Flow::Cut(bool) {}

}  // namespace trace
