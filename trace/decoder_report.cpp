// What the decoder reports: an exchange's anomalies and its decode line
// once it closes, the notes under that line, and the reason a pass failed.
#include <cstdarg>
#include <cstdio>

#include "camera/packets.h"
#include "camera/protocol.h"
#include "trace/decoder.h"

namespace trace {

namespace {

// The two asks whose answer Print shows as a bare hex byte.
bool IsSet(const Sequence& s) { return s.ask == Ask::kSpeed || s.ask == Ask::kSelect; }

}  // namespace

// Turns microseconds into milliseconds with three decimals: 1234567 becomes 1234.567, padded on
// the left. out must hold 32 bytes.
void Decoder::Time(int64_t us, char* out) const {
  snprintf(out, 32, "%9lld.%03lld", static_cast<long long>(us / 1000), static_cast<long long>(us % 1000));
}

// Notes wait here until FlushNotes, because the line they belong under is printed only when the
// exchange closes. Once kNotes are held, further ones are only counted in dropped_, and text
// beyond the note's 159 characters is cut.
void Decoder::Flag(int64_t line, const char* format, ...) {
  if (noteCount_ == kNotes) {
    ++dropped_;
    return;
  }
  Note& n = notes_[noteCount_++];
  n.line = line;
  va_list args;
  va_start(args, format);
  vsnprintf(n.text, sizeof n.text, format, args);
  va_end(args);
}

// Each call overwrites the last, so when several checks in Close fail, the latest one gives the
// reason.
void Decoder::Problem(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(problem_, sizeof problem_, format, args);
  va_end(args);
}

// Outside decode mode nothing is printed, but the notes are still emptied so that the next
// exchange starts with all slots free. A text starting with '=' goes out without the "!" mark.
void Decoder::FlushNotes() {
  if (mode_ == Mode::kDecode) {
    for (int i = 0; i < noteCount_; ++i) {
      const Note& n = notes_[i];
      out_->Print("%13s %s (line %lld)\n", n.text[0] == '=' ? "" : "!", n.text, static_cast<long long>(n.line));
    }
    if (dropped_) out_->Print("%13s %lld more\n", "!", static_cast<long long>(dropped_));
  }
  noteCount_ = 0;
  dropped_ = 0;
}

// Counted in every mode. Check mode prints at once, decode mode holds the text as a note for the
// current exchange, and summary mode only counts.
void Decoder::Violation(int64_t line, const char* text) {
  ++violations_;
  if (mode_ == Mode::kCheck) {
    out_->Print("line %lld: %s\n", static_cast<long long>(line), text);
  } else if (mode_ == Mode::kDecode) {
    Flag(line, "protocol: %s", text);
  }
}

// Judges the exchange in every mode, since problem_ and lastSize_ are kept whatever is printed;
// Print and FlushNotes look at the mode themselves. Does nothing when no exchange is open, so a
// second call is harmless.
void Decoder::Close() {
  if (!ex_.open) return;
  Exchange& e = ex_;
  char name[64];
  SequenceName(e.seq, name, sizeof name);
  if (e.framing) Flag(e.framingLine, "framing error on %d characters", e.framing);
  if (e.foreign)
    Flag(e.foreignLine, "%d characters at %lu baud: the program's line runs at %lu", e.foreign,
         static_cast<unsigned long>(e.foreignBaud), static_cast<unsigned long>(lineBaud_));
  if (e.late) Flag(e.lateLine, "the answer came after the program's read had given up (2 s of silence)");
  const int32_t want = Expected(e);
  // The first test that fits names the failure, and each relies on those before it: the type byte
  // and length mean something only once the head is in, and the sums compare only once the payload
  // is whole. In the test against the object's rest, an acknowledged packet gets its length added
  // back: with size 1000, got 1000 and a last packet of 200, 200 is not more than 0 + 200.
  if (e.packet) {
    if (e.got == 0) {
      Flag(e.line, "no packet: the program's read gave up");
      Problem("no packet %lu", static_cast<unsigned long>(e.packetNo));
    } else if (e.got < kPacketHeadSize) {
      Flag(e.line, "short packet head: %d of 4 characters", e.got);
      Problem("short head of packet %lu", static_cast<unsigned long>(e.packetNo));
    } else if (e.bytes[kReplyType] != kReplyTypeMore && e.bytes[kReplyType] != kReplyTypeLast) {
      Flag(e.line, "bad packet head: type %02x", e.bytes[kReplyType]);
      Problem("bad head of packet %lu", static_cast<unsigned long>(e.packetNo));
    } else if (objectSize_ >= 0 && e.length > objectSize_ - objectGot_ + (e.acked ? e.length : 0)) {
      Flag(e.line, "a packet of %d bytes where the object has %lld left", e.length,
           static_cast<long long>(objectSize_ - objectGot_));
      Problem("packet %lu longer than the object's rest", static_cast<unsigned long>(e.packetNo));
    } else if (e.got < want) {
      Flag(e.line, "short packet: %d of %d characters", e.got, want);
      Problem("short read of packet %lu", static_cast<unsigned long>(e.packetNo));
    } else if (e.sum != e.checksum) {
      Flag(e.line, "checksum wrong: %04x, the payload sums to %04x", e.checksum, e.sum);
      Problem("checksum of packet %lu", static_cast<unsigned long>(e.packetNo));
    }
    if (want > 0 && e.got > want && !e.lastPacket)
      Flag(e.line, "%d characters beyond the packet", e.got - want);
    if (e.afterAck) Flag(e.afterLine, "%d characters after the object came whole", e.afterAck);
  } else if (want > 0) {
    // What counts is what the read had, not all that arrived. With 12 characters in got and taken
    // at 5, answer is 5 and the reply is short, though the rest came later. Without a late
    // character, those after the ACK are subtracted instead.
    const int32_t answer = e.taken >= 0 ? e.taken : e.got - e.afterAck;
    if (answer == 0 && e.got > 0) {
      // Characters came, but all after the read had given up; the next branch is for none at all.
      Flag(e.line, "no answer within the read");
      Problem("no answer to %s in time", name);
    } else if (e.got == 0) {
      Flag(e.line, "no answer");
      // The wake text has no %s, so name is then a surplus argument, which printf formatting
      // ignores.
      Problem(e.seq.ask == Ask::kWake ? "wake-up without NAK" : "no answer to %s", name);
    } else if (answer < want) {
      Flag(e.line, "short reply: %d of %d characters", answer, want);
      Problem("short reply to %s", name);
    } else if (e.seq.ask == Ask::kWake && e.bytes[0] != NAK) {
      Flag(e.line, "answered %02x, not NAK: one more wake byte", e.bytes[0]);
      Problem("wake-up without NAK");
    } else if (e.seq.ask == Ask::kRegister && !IsRegisterReplyHead(e.bytes)) {
      Flag(e.line, "not a register reply: head %02x %02x %02x %02x", e.bytes[0], e.bytes[1], e.bytes[2], e.bytes[3]);
      Problem("%s answered by no register reply", name);
    } else if (e.seq.ask == Ask::kRegister && !IsRegisterSumRight(e.bytes)) {
      // A first wrong checksum is only noted. On a reread the value is compared with that of the
      // first reply: the same value twice is taken, a different one refuses both. No Problem is
      // recorded in this branch.
      if (!e.reread) Flag(e.line, "register reply checksum wrong");
      else if (Le32(e.bytes + kReplyValue) == e.firstValue)
        Flag(e.line, "register reply checksum wrong again, the same value: taken");
      else
        Flag(e.line, "register reply checksum wrong again, another value (%lu): both refused",
             static_cast<unsigned long>(e.firstValue));
    }
    // Outside the chain above, so it can add a second note, and its reason then replaces the
    // chain's.
    if (answer > want) {
      Flag(e.line, "too long: %d characters where %d answer", answer, want);
      Problem("%d characters in answer to %s", answer, name);
    }
    if (e.afterAck) Flag(e.afterLine, "%d characters after the program's ACK", e.afterAck);
    // Testing answer rather than got keeps out a size whose reply became complete only after the
    // read gave up.
    if (e.seq.ask == Ask::kRegister && answer >= want && IsRegisterReplyHead(e.bytes) &&
        (e.seq.code == kRegisterPictureSize || e.seq.code == kRegisterThumbnailSize)) {
      lastSize_ = Le32(e.bytes + kReplyValue);
      sizeKnown_ = true;
      summary_.Size(lastSize_);
    }
  } else if (e.got > 0 && e.seq.ask != Ask::kBreak) {
    // Reached when no answer is expected; characters arriving after a break are let pass.
    Flag(e.line, "%d characters that answer nothing", e.got);
  }
  // Print comes first so that the notes land under the exchange's line.
  Print(e);
  FlushNotes();
  e.open = false;
}

void Decoder::Print(const Exchange& e) {
  if (mode_ != Mode::kDecode) return;
  char t[32], question[64], answer[96] = "", gapText[96] = "";
  Time(e.us, t);
  // The data request and packet 1 share one exchange, so its line keeps the request's name here
  // and puts "packet 1: " into the answer instead.
  if (e.packet && !e.data) {
    snprintf(question, sizeof question, "  packet %lu", static_cast<unsigned long>(e.packetNo));
  } else {
    SequenceName(e.seq, question, sizeof question);
  }
  const int32_t want = Expected(e);
  if (e.packet) {
    char p[64] = "";
    if (e.got == 0) {
      snprintf(p, sizeof p, "no packet");
    } else if (e.length < 0) {
      snprintf(p, sizeof p, "%d characters", e.got);
    } else {
      // While characters are missing the sum is incomplete, so it is not compared.
      snprintf(p, sizeof p, "%s%s%d bytes, checksum %s", e.data ? "packet 1: " : "",
               e.bytes[0] == kReplyTypeLast ? "last, " : "", e.length,
               e.got < want ? "missing" : e.sum == e.checksum ? "ok" : "wrong");
    }
    snprintf(answer, sizeof answer, "%s%s", p, e.acked ? ", ACK" : "");
  } else if (e.seq.ask == Ask::kWake) {
    snprintf(answer, sizeof answer, "%s",
             e.got == 0 ? "no answer" : e.bytes[0] == NAK ? "NAK" : e.bytes[0] == ACK ? "ACK" : "not NAK");
    if (e.got > 0 && e.bytes[0] != NAK && e.bytes[0] != ACK)
      snprintf(answer, sizeof answer, "%02x, not NAK", e.bytes[0]);
  } else if (IsSet(e.seq)) {
    if (e.got == 0) snprintf(answer, sizeof answer, "no answer");
    else snprintf(answer, sizeof answer, "answer %02x", e.bytes[0]);
  } else if (e.seq.ask == Ask::kRegister) {
    // The same count as in Close, so that the line agrees with its notes.
    const int32_t taken = e.taken >= 0 ? e.taken : e.got - e.afterAck;
    if (taken >= kRegisterReplySize && IsRegisterReplyHead(e.bytes)) {
      const char* what = e.seq.code == kRegisterPictureCount ? "count"
                         : e.seq.code == kRegisterStatus    ? "status"
                         : e.seq.code == kRegisterError     ? "error"
                                                            : "size";
      snprintf(answer, sizeof answer, "%s = %lu%s", what, static_cast<unsigned long>(Le32(e.bytes + kReplyValue)),
               e.acked ? ", ACK" : "");
    } else {
      snprintf(answer, sizeof answer, "%s%s", taken == 0 ? "no reply" : "no register reply", e.acked ? ", ACK" : "");
    }
  } else if (e.seq.ask == Ask::kBreak) {
    snprintf(answer, sizeof answer, "the program stops the camera");
  } else {
    snprintf(answer, sizeof answer, "-");
  }
  // e.shown is a point in time, while gap is a duration. us - gap is where the gap began, and
  // subtracting it makes the two comparable: us 500000, gap 120000 and e.shown 480000 give 480000
  // - 380000 = 100000. The 20000 between them exceeds kShowToleranceUs, so the line ends in "gap
  // 120.000 ms, prescribed 100.000".
  int64_t gap = e.gap, shown = e.shown - (e.gap >= 0 ? e.us - e.gap : 0);
  // When the ACK's own gap is known, it takes the place of the gap before the sequence, converted
  // in the same way.
  if (e.acked && e.ackGap >= 0 && e.ackShown >= 0) {
    gap = e.ackGap;
    shown = e.ackShown - (e.ackUs - e.ackGap);
  }
  if (gap >= 0 && e.shown >= 0 && (gap - shown > kShowToleranceUs || shown - gap > kShowToleranceUs)) {
    snprintf(gapText, sizeof gapText, "  gap %lld.%03lld ms, prescribed %lld.%03lld", static_cast<long long>(gap / 1000),
             static_cast<long long>(gap % 1000), static_cast<long long>(shown / 1000),
             static_cast<long long>(shown % 1000));
  }
  out_->Print("%s  %-24s %s%s\n", t, question, answer, gapText);
}

}  // namespace trace
