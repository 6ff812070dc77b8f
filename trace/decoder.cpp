// The decoder's reading of the trace: its records gathered into exchanges,
// a data request's packets and each run; decoder_report.cpp has what it says
// of them.
#include "trace/decoder.h"

#include <cstdio>

#include "camera/packets.h"
#include "camera/protocol.h"

namespace trace {

namespace {

using wire::TraceRecord;

}  // namespace

// Entry for each record in trace order. The end of a run only sets ended_; the reset waits for the
// next record, so after the last run Finish can still read its program and speed.
void Decoder::Record(const TraceRecord& r, int64_t line) {
  if (ended_) NewRun(r, line);
  summary_.Time(r.us);
  lastUs_ = r.us;
  switch (r.kind) {
    case TraceRecord::Kind::kSent: Sent(r, line); break;
    case TraceRecord::Kind::kReceived: Received(r, line); break;
    case TraceRecord::Kind::kEvent:
      if (r.event == TraceRecord::Event::kLine) {
        sawLine_ = true;
        if (r.baud != lineBaud_) summary_.Line(r.baud);
        // Changed after the comparison above. Received measures each character's speed against
        // this value, so it must follow the line events.
        lineBaud_ = r.baud;
        flow_.Line(line, r.baud);
        if (!ex_.open && mode_ == Mode::kDecode) {
          char t[32];
          Time(r.us, t);
          out_->Print("%s  = line %lu %s\n", t, static_cast<unsigned long>(r.baud), wire::FormatName(r.format));
        } else
        Flag(line, "= line %lu %s", static_cast<unsigned long>(r.baud), wire::FormatName(r.format));
      } else if (r.event == TraceRecord::Event::kExit || r.event == TraceRecord::Event::kSignal) {
        const bool signalled = r.event == TraceRecord::Event::kSignal;
        // Read before the exchange is closed, as End needs to know whether the run stopped inside
        // a packet.
        const bool pending = reader_.Pending() > 0;
        Close();
        flow_.End(line, signalled, r.status, pending);
        if (pending) Flag(line, "a packet broken off after %d characters", reader_.Pending());
        if (signalled) {
          Flag(line, "the program was ended by signal %d", r.status);
        } else if (r.status == 2) {
          Flag(line, "the program was interrupted (Ctrl-C)");
        } else if (r.status == 3) {
          Flag(line, "abnormal termination (Ctrl-Z while sending, or no memory)");
        } else if (r.status == 1) {
          // The order of these tests picks the reason: failed passes come before count tries,
          // which stay at their number for the rest of the run, and problem_ alone is the last
          // resort.
          if (flow_.Pictures() && flow_.Failures() >= 9 && problem_[0]) {
            // The tenth failure has no pass after it to show it.
            Flag(line, "the program gives up: ten passes failed (Cannot get picture), the last on: %s", problem_);
          } else if (flow_.CountTries() >= 10) {
            Flag(line, "the program gives up: the count failed ten times (Cannot Get Number Of Pages)");
          } else if (flow_.Initializing()) {
            Flag(line, "the program gives up: the wake-up failed ten attempts (Cannot Initialize)");
          } else if (problem_[0]) {
            Flag(line, "the program gives up after: %s", problem_);
          }
        }
        char t[32];
        Time(r.us, t);
        if (mode_ == Mode::kDecode) out_->Print("%s  end %s %d\n", t, signalled ? "signal" : "exit", r.status);
        FlushNotes();
        ended_ = true;
      }
      break;
  }
}

// Feeds one sent character to the reader and starts Whole when it completes a sequence. The break
// is taken out first: its byte equals the wake byte, and only the speed and an empty reader tell
// them apart.
void Decoder::Sent(const TraceRecord& r, int64_t line) {
  if (r.baud == kBreakBaud && r.value == WakeByte && reader_.Pending() == 0) {
    packetFirstUs_ = r.us;
    packetFirstLine_ = line;
    packetBaud_ = r.baud;
    Sequence s;
    s.ask = Ask::kBreak;
    Whole(s, line);
    prevSeqLastUs_ = r.us;
    return;
  }
  // The rest of a packet that broke off: its characters follow 2 ms apart,
  // the next step after a pause.
  if (skipping_ && r.us - lastByteUs_ < kSkipGapUs) {
    // Moved on with each skipped character, so the gap is measured between neighbours and a long
    // remainder is skipped to its end.
    lastByteUs_ = r.us;
    return;
  }
  skipping_ = false;
  lastByteUs_ = r.us;
  // Must be read before Add, which changes the number of pending bytes.
  const bool inPacket = reader_.Pending() > 0;
  flow_.SentByte(line, r.us, r.baud, inPacket);
  if (!inPacket) {
    // A sequence gets the time, line and speed of its first character, since the pauses lie before
    // that one.
    packetFirstUs_ = r.us;
    packetFirstLine_ = line;
    packetBaud_ = r.baud;
  } else if (r.baud != packetBaud_) {
    flow_.Wrong(line, "a packet's characters sent at two speeds");
  }
  Sequence s;
  const SentReader::Step step = reader_.Add(r.value, &s);
  if (step == SentReader::Step::kWrong) {
    char why[128];
    if (inPacket) {
      snprintf(why, sizeof why, "%02x breaks off the packet begun at line %lld: it fits no sequence of the catalogue",
               r.value, static_cast<long long>(packetFirstLine_));
    } else {
      snprintf(why, sizeof why, "%02x fits no sequence of the catalogue", r.value);
    }
    flow_.Wrong(line, why, inPacket);
    // Only a broken packet has a remainder to skip. After a single stray byte the next character
    // is read afresh.
    skipping_ = inPacket;
  }
  if (step == SentReader::Step::kWhole) {
    Whole(s, line);
    // Set after Whole, which still measures its gap from the end of the sequence before.
    prevSeqLastUs_ = r.us;
  }
}

void Decoder::NewRun(const TraceRecord& r, int64_t line) {
  // A trace appended to a file that already held one: the next run starts
  // from the program's start.
  if (mode_ == Mode::kDecode) {
    char t[32];
    Time(r.us, t);
    out_->Print("%s  a new run (line %lld)\n", t, static_cast<long long>(line));
  }
  // A fresh Flow forgets program, mode, tries and failures. summary_ and stray_ are not reset here
  // and go on over the runs of the trace.
  flow_ = Flow(this);
  reader_.Drop();
  ex_ = Exchange{};
  ended_ = false;
  // -1 means no sequence before, so the pause between two runs is not taken for a gap.
  prevSeqLastUs_ = -1;
  lineBaud_ = 19200;
  skipping_ = false;
  objectSize_ = -1;
  objectGot_ = 0;
  sizeKnown_ = false;
  previousWasWake_ = false;
  problem_[0] = '\0';
}

// Number of answer bytes the exchange waits for, or -1 while a packet's head has not told its
// length. A length of 100 gives the head plus 102: the payload and two checksum bytes.
int32_t Decoder::Expected(const Exchange& e) const {
  if (e.packet) return e.length < 0 ? -1 : kPacketHeadSize + e.length + 2;
  switch (e.seq.ask) {
    case Ask::kWake:
    case Ask::kSpeed:
    case Ask::kSelect: return 1;
    case Ask::kRegister: return kRegisterReplySize;
    default: return 0;
  }
}

// An exchange that expects 0 bytes is whole from the start; an unknown length is not whole however
// much has come.
bool Decoder::AnswerWhole(const Exchange& e) const {
  const int32_t n = Expected(e);
  if (n < 0) return false;
  return e.got >= n;
}

// Counts only what the program can have read: the bytes before its read gave up, if it did, else
// those before the ACK. With got 9 and afterAck 3 that is 6.
bool Decoder::RegisterReplyTaken(const Exchange& e) const {
  if (!e.open || e.packet || e.seq.ask != Ask::kRegister) return false;
  const int32_t answer = e.taken >= 0 ? e.taken : e.got - e.afterAck;
  return answer >= kRegisterReplySize && IsRegisterReplyHead(e.bytes);
}

// The earliest time at which the pauses and the camera's answer together allow the next sequence,
// or -1 if that cannot be told, as with no sequence before or an answer that is not whole.
int64_t Decoder::Explained(const Exchange& e, int64_t least) const {
  const int64_t base = prevSeqLastUs_ >= 0 ? prevSeqLastUs_ + least : -1;
  if (!e.open || base < 0) return base;
  const int64_t step = flow_.StepUs();
  if (e.acked && !e.packet) return base;  // its read is over: the pauses alone
  if (e.packet) {
    if (!AnswerWhole(e)) return -1;
    // Each pause starts when the part before it has been read, so every stage takes the later of
    // the pause's end and the bytes' arrival. If the bytes are there in time, 2, 2 and 1 make five
    // steps, or four for a thumbnail's first packet, as Flow::Next counts them.
    int64_t t = e.us + (e.packetNo == 1 && flow_.Thumbnails() ? 1 : 2) * step;
    t = (t > e.headUs ? t : e.headUs) + 2 * step;
    t = (t > e.payloadUs ? t : e.payloadUs) + step;
    t = t > e.wholeUs ? t : e.wholeUs;
    t += kBytePauseUs;
    return t > base ? t : base;
  }
  if (Expected(e) == 0) return base;
  if (!AnswerWhole(e)) return -1;
  // A reply or echo is followed by one step before the next character, the answer to a wake byte
  // by none.
  const int64_t after = e.seq.ask == Ask::kWake ? 0 : step;
  const int64_t t = e.wholeUs + after + kBytePauseUs;
  return t > base ? t : base;
}

// Runs once for each whole sequence, while ex_ still holds the exchange before it. The reply must
// reach the flow before flow_.Sequence, which decides by it whether a query may be repeated.
void Decoder::Whole(const Sequence& s, int64_t line) {
  const int64_t us = packetFirstUs_;
  const bool replyTaken = RegisterReplyTaken(ex_);
  flow_.SetReply(replyTaken, !replyTaken || IsRegisterSumRight(ex_.bytes), Le32(ex_.bytes + kReplyValue));
  const int64_t least = flow_.Sequence(packetFirstLine_, us, s, packetBaud_, prevSeqLastUs_);
  const int64_t gap = prevSeqLastUs_ >= 0 ? us - prevSeqLastUs_ : -1;
  if (gap >= 0) summary_.Pause(least, gap);
  if (previousWasWake_ && wakeUs_ >= 0) summary_.Wake(us - wakeUs_);
  previousWasWake_ = s.ask == Ask::kWake;
  wakeUs_ = us;

  if (s.ask == Ask::kAck && ex_.open && !ex_.acked && (ex_.packet || ex_.seq.ask == Ask::kRegister)) {
    // An ACK belongs to the exchange it answers and opens none of its own, so bytes that come
    // after it can be counted as leftovers.
    ex_.acked = true;
    ex_.ackUs = us;
    ex_.ackLine = line;
    ex_.ackGap = gap;
    ex_.ackShown = Explained(ex_, least);
    if (ex_.seq.ask == Ask::kRegister && !ex_.packet && ex_.seq.code == kRegisterPictureCount &&
        ex_.got >= kRegisterReplySize && IsRegisterReplyHead(ex_.bytes)) {
      // The width differs by mode: reply bytes 02 00 01 00 give 65538 for thumbnails but 2 for
      // pictures.
      flow_.SetCount(flow_.Thumbnails() ? Le32(ex_.bytes + kReplyValue) : Le16(ex_.bytes + kReplyValue));
    }
    if (ex_.packet) {
      if (ex_.length > 0) objectGot_ += ex_.length;
      summary_.Packet(ex_.length > 0 ? ex_.length : 0, us);
      // For a size of 5000, packets of 2048, 2048 and 904 bytes complete the object at the third
      // ACK. With the size unknown it is not complete, and a further packet is awaited.
      const bool complete = objectSize_ >= 0 && objectGot_ >= objectSize_;
      flow_.SetObjectComplete(complete);
      if (!complete) {
        // Saved first, because OpenPacket replaces ex_ and the number with it.
        const uint32_t next = ex_.packetNo + 1;
        Close();
        OpenPacket(us, line);
        ex_.packetNo = next;
      } else {
        ex_.lastPacket = true;
      }
    }
    return;
  }

  const int64_t shown = Explained(ex_, least);
  const bool leftovers = ex_.open && (ex_.late || ex_.afterAck || (Expected(ex_) >= 0 && ex_.got > Expected(ex_)));
  // The same register asked again after its reply's checksum was wrong.
  const bool reread = replyTaken && !ex_.reread && ex_.acked && s.ask == Ask::kRegister && s.code == ex_.seq.code &&
                      !IsRegisterSumRight(ex_.bytes);
  // Read here, like shown and leftovers, because Open below overwrites the exchange they come
  // from.
  const uint32_t firstValue = Le32(ex_.bytes + kReplyValue);
  Close();
  Open(s, line, least);
  ex_.reread = reread;
  ex_.firstValue = firstValue;
  ex_.gap = gap;
  ex_.shown = shown;
  // Comes down to how far the sequence starts after shown. Previous end at 1000 ms, shown 1050 and
  // start 1200 leave 200 - 50 = 150 ms unexplained.
  if (gap >= 0 && shown >= 0 && gap - (shown - prevSeqLastUs_) > kShowToleranceUs) {
    const double more = static_cast<double>(gap - (shown - prevSeqLastUs_)) / 1000;
    if (leftovers || s.ask == Ask::kWake) {
      Flag(line, "the line settling: %.3f ms more than the pauses explain (the program waits for quiet)", more);
    }
  }
  if (flow_.PassFailed()) {
    Flag(line, "pass failed: %s", problem_[0] ? problem_ : "no reason seen");
    summary_.PassFailed();
    summary_.DataEnd(false, us);
  }
  switch (s.ask) {
    case Ask::kWake:
      if (flow_.Pictures()) summary_.PassStart(us);
      break;
    case Ask::kSelect: summary_.Select(flow_.Thumbnails(), s.picture, us); break;
    case Ask::kObject:
      objectThumbnail_ = s.code == kObjectThumbnail;
      objectSize_ = sizeKnown_ ? static_cast<int64_t>(lastSize_) : -1;
      objectGot_ = 0;
      summary_.DataRequest(us);
      ex_.data = true;
      // The answer to a data request is its first packet, so Expected and Received must treat it
      // as one; later packets get this from OpenPacket.
      ex_.packet = true;
      ex_.packetNo = 1;
      break;
    case Ask::kSpeed:
    case Ask::kRegister:
      if ((s.ask == Ask::kSpeed && flow_.Pictures()) || (s.ask == Ask::kRegister && s.code == kRegisterError)) {
        summary_.DataEnd(objectSize_ >= 0 && objectGot_ == objectSize_, us);
        // An object of size 0 is stored without a data request.
        if (sizeKnown_ && lastSize_ == 0) summary_.EmptyStored(us);
        // Forgotten once the object is over, so the next data request cannot take the size of the
        // one before.
        sizeKnown_ = false;
      }
      if (s.ask == Ask::kRegister && (s.code == kRegisterPictureSize || s.code == kRegisterThumbnailSize))
        sizeKnown_ = false;
      break;
    default: break;
  }
}

void Decoder::Open(const Sequence& s, int64_t line, int64_t) {
  ex_ = Exchange{};
  ex_.open = true;
  ex_.seq = s;
  ex_.baud = packetBaud_;
  ex_.line = packetFirstLine_;
  ex_.us = packetFirstUs_;
  ex_.lastUs = lastUs_;
  (void)line;
}

// Opens the wait for a further packet, which no query of its own asks for: the ACK just sent does,
// and its time starts the pauses.
void Decoder::OpenPacket(int64_t us, int64_t line) {
  ex_ = Exchange{};
  ex_.open = true;
  ex_.seq.ask = Ask::kAck;
  ex_.packet = true;
  ex_.line = line;
  ex_.us = us;
  ex_.lastUs = us;
  ex_.baud = lineBaud_;
}

// Files one received character under the open exchange. The counters grow with each odd character,
// but the line is kept for the first one only.
void Decoder::Received(const TraceRecord& r, int64_t line) {
  if (!ex_.open) {
    if (stray_++ == 0) strayLine_ = line;
    return;
  }
  Exchange& e = ex_;
  if (r.framingError && e.framing++ == 0) e.framingLine = line;
  if (r.baud != lineBaud_ && !r.framingError && e.foreign++ == 0) {
    e.foreignLine = line;
    e.foreignBaud = r.baud;
  }
  if (r.framingError && r.baud != lineBaud_ && e.foreign++ == 0) {
    e.foreignLine = line;
    e.foreignBaud = r.baud;
  }
  if (!AnswerWhole(e) && !e.acked) {
    // The program starts reading one step after its last character; silence is measured from then
    // or from the last byte received, whichever is later.
    const int64_t readFrom = e.lastUs + flow_.StepUs();
    const int64_t since = e.lastRxUs > readFrom ? e.lastRxUs : readFrom;
    if (r.us - since > kGiveUpUs && e.late++ == 0) {
      e.lateLine = line;
      // Set before got grows, so the late byte is left out of what the program took.
      e.taken = e.got;
    }
  }
  if ((e.acked && !e.packet) || e.lastPacket) {
    if (e.afterAck++ == 0) e.afterLine = line;
  }
  // Bytes beyond the expected ones are still counted, which shows leftovers, while the bounds
  // below keep them out of the bytes array.
  const int32_t at = e.got++;
  e.lastRxUs = r.us;
  if (e.packet) {
    if (at < kPacketHeadSize) e.bytes[at] = r.value;
    if (at == kPacketHeadSize - 1) {
      e.length = Le16(e.bytes + kReplyLength);
      e.headUs = r.us;
      // With no payload there is no last payload byte to set this time, so the head's end stands
      // in.
      if (e.length == 0) e.payloadUs = r.us;
    } else if (at >= kPacketHeadSize && e.length >= 0) {
      // Position after the head. For a length of 100, 0 to 99 are summed, 100 is the checksum's
      // low byte and 101 its high byte: 34 then 12 gives 0x1234.
      const int32_t p = at - kPacketHeadSize;
      if (p < e.length) {
        e.sum = static_cast<uint16_t>(e.sum + r.value);
        if (p == e.length - 1) e.payloadUs = r.us;
      } else if (p == e.length) {
        e.checksum = r.value;
      } else if (p == e.length + 1) {
        e.checksum = static_cast<uint16_t>(e.checksum | (r.value << 8));
        e.wholeUs = r.us;
      }
    }
  } else {
    if (at < kRegisterReplySize) e.bytes[at] = r.value;
    // Only the byte that completes the answer sets the time; extra ones must not move it.
    if (at + 1 == Expected(e)) e.wholeUs = r.us;
  }
}

// Closes the last exchange before the closing words, so its own output comes first. A trace
// without an end line is reported as cut off, in decode and check mode only.
void Decoder::Finish(int64_t lastLine, bool unterminated) {
  Close();
  if (!ended_) {
    flow_.Cut(reader_.Pending() > 0);
    if (mode_ == Mode::kDecode || mode_ == Mode::kCheck) {
      out_->Print("%s cut off after line %lld: no end line%s\n", mode_ == Mode::kCheck ? "trace" : "            !",
                  static_cast<long long>(lastLine),
                  unterminated ? "; the line after it, without its line end, is left out" : "");
    }
  }
  if (stray_ && mode_ == Mode::kDecode)
    out_->Print("%13s %lld characters before the program sent anything (line %lld)\n", "!",
                static_cast<long long>(stray_), static_cast<long long>(strayLine_));
  if (mode_ == Mode::kSummary) {
    const Program* p = flow_.program();
    // A run that stopped before its speed switch has no program yet; the line's last speed is used
    // instead.
    summary_.Finish(p ? p->targetBaud : lineBaud_);
  }
}

}  // namespace trace
