#include "camsim/replay.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "camsim/link.h"
#include "camsim/protocol.h"
#include "host/host.h"

namespace camsim {

using wire::Nanos;
using host::OsFailure;
using host::Result;
using wire::TraceRecord;
using wire::WireChar;

namespace {

// Far longer than any line the trace's writer makes: a longer one is not
// a trace line, and is not held whole.
constexpr size_t kLongestLine = 4096;
constexpr Nanos kMicrosecond = 1000;
// A time later than any run's (about 31 years) is not a trace line's: in
// nanoseconds, with a run's time added, it stays far from overflowing.
constexpr int64_t kLatestUs = 1'000'000'000'000'000;

}  // namespace

// -- The trace's lines --------------------------------------------------------

TraceReader::~TraceReader() {
  if (file_) std::fclose(file_);
}

Result<> TraceReader::Open(const std::string& path) {
  file_ = host::OpenFileStream(path, false);
  if (file_ == nullptr) {
    const int e = errno;
    return OsFailure(e, "cannot read " + path);
  }
  return {};
}

bool TraceReader::ReadLine() {
  line_.clear();
  tooLong_ = false;
  for (;;) {
    const int c = getc_unlocked(file_);
    if (c == EOF) {
      if (std::ferror(file_)) error_ = errno ? errno : EIO;
      // A line without its line end was cut off with the trace.
      return false;
    }
    if (c == '\n') return true;
    if (line_.size() < kLongestLine) {
      line_ += static_cast<char>(c);
    } else {
      tooLong_ = true;
    }
  }
}

TraceReader::Got TraceReader::Next(TraceRecord* record) {
  for (;;) {
    errno = 0;
    if (!ReadLine()) return error_ ? Got::kError : Got::kEnd;
    ++lineNumber_;
    timeGoesBack_ = false;
    if (tooLong_ || !wire::ParseTraceRecord(line_, record) || record->us > kLatestUs) return Got::kBad;
    if (record->us < lastUs_) {
      timeGoesBack_ = true;
      return Got::kBad;
    }
    lastUs_ = record->us;
    if (record->kind != TraceRecord::Kind::kEvent) return Got::kChar;
  }
}

// -- The replay ---------------------------------------------------------------

Result<std::unique_ptr<Replay>> Replay::Create(const CameraOptions& options, CameraNotice notice) {
  try {
    std::unique_ptr<Replay> replay(new Replay(options.replay, std::move(notice)));
    if (Result<> opened = replay->reader_.Open(options.replay); !opened) return opened.Why();
    replay->ReadAhead();
    // A trace that cannot be read at all (a folder) is refused as a card is.
    if (replay->reader_.Error() != 0 && replay->reader_.LineNumber() == 0)
      return OsFailure(replay->reader_.Error(), "cannot read " + options.replay);
    if (!options.log.empty()) {
      if (Result<> opened = replay->log_.Open(options.log); !opened) return opened.Why();
    }
    replay->Pull();
    return replay;
  } catch (const std::bad_alloc&) {
    return host::Failure{ENOMEM, kOutOfMemory};
  }
}

std::string Replay::Where(int64_t line) const { return path_ + " line " + std::to_string(line); }

void Replay::ReadAhead() {
  switch (reader_.Next(&record_)) {
    case TraceReader::Got::kChar:
      ahead_ = record_.kind == TraceRecord::Kind::kSent ? Ahead::kSent : Ahead::kReceived;
      break;
    case TraceReader::Got::kEnd:
      ahead_ = Ahead::kEnd;
      break;
    case TraceReader::Got::kBad:
      ahead_ = Ahead::kBad;
      bad_ = "camera replay: " + Where(reader_.LineNumber()) +
             (reader_.TimeGoesBack() ? " goes back in time" : " is not a trace line");
      break;
    case TraceReader::Got::kError:
      ahead_ = Ahead::kBad;
      bad_ = "camera replay: cannot read " + path_ + " after line " + std::to_string(reader_.LineNumber()) + ": " +
             std::strerror(reader_.Error());
      break;
  }
  aheadLine_ = reader_.LineNumber();
}

void Replay::Schedule() {
  // Before the program's first character, at the time traced; after it,
  // as long after its start as in the trace, and never before the one
  // scheduled last.
  Nanos end = anchored_ ? anchorStart_ + (record_.us - anchorUs_) * kMicrosecond : record_.us * kMicrosecond;
  end = std::max(end, lastScheduled_);
  lastScheduled_ = end;
  pending_.push_back({end, record_.value, record_.framingError, record_.baud});
}

void Replay::Pull() {
  while (pending_.empty() && ahead_ == Ahead::kReceived) {
    Schedule();
    ReadAhead();
  }
}

void Replay::Stop(Nanos at, const std::string& what) {
  stopped_ = true;
  pending_.clear();
  if (log_.Kept()) {
    log_.Note(at, what);
  } else if (notice_) {
    notice_(what);
  }
}

void Replay::Fail(Nanos at, const std::string& why) {
  log_.Fail(why);
  pending_.clear();
  failedAt_ = at;
}

void Replay::Transmit(const WireChar& c) {
  if (stopped_ || log_.Failed()) return;
  const Nanos start = c.endNs - wire::CharacterTime(c.baud, c.format);
  try {
    // What the camera sent before this character in the trace is
    // scheduled, however much of it is still to come.
    while (ahead_ == Ahead::kReceived) {
      Schedule();
      ReadAhead();
    }
    switch (ahead_) {
      case Ahead::kBad:
        return Fail(start, bad_);
      case Ahead::kEnd:
        return Stop(start, Format("the program sent %02x at %u baud after the last line of ", c.value, c.baud) +
                               path_ + ": the replay answers nothing more");
      case Ahead::kReceived:
      case Ahead::kSent:
        break;
    }
    if (c.value != record_.value || c.baud != record_.baud) {
      return Stop(start, Format("the program sent %02x at %u baud where ", c.value, c.baud) + Where(aheadLine_) +
                             Format(" has %02x at %u baud: the replay answers nothing more", record_.value,
                                    record_.baud));
    }
    anchored_ = true;
    anchorUs_ = record_.us;
    anchorStart_ = start;
    ReadAhead();
    Pull();
  } catch (const std::bad_alloc&) {
    Fail(start, kOutOfMemory);
  }
}

void Replay::ReceiverSettings(uint32_t baud, uint8_t format) {
  receiverKnown_ = true;
  receiverBaud_ = baud;
  receiverFormat_ = format & 0x3F;
}

Nanos Replay::NextEvent() const {
  // A failure is due at once: the machine learns of it in Advance.
  if (log_.Failed()) return failedAt_;
  if (!pending_.empty()) return pending_.front().endNs;
  return ahead_ == Ahead::kBad && !stopped_ ? lastScheduled_ : wire::kNever;
}

void Replay::Advance(Nanos now, std::vector<WireChar>& arrivals) {
  if (stopped_ || log_.Failed()) return;
  try {
    while (!pending_.empty() && pending_.front().endNs <= now) {
      const Scheduled s = pending_.front();
      pending_.pop_front();
      WireChar c;
      c.value = s.value;
      c.endNs = s.endNs;
      c.baud = s.baud;
      c.format = kFormat8N1;
      if (s.framingError) {
        // A receiver at the traced speed and format takes the traced byte
        // as it was framed; one at another frames the byte whose garbling
        // is the traced one.
        if (!receiverKnown_ || (receiverBaud_ == s.baud && receiverFormat_ == kFormat8N1)) {
          c.framingError = true;
        } else {
          c.value = wire::UngarbledValue(s.value, s.baud);
        }
      }
      arrivals.push_back(c);
      speed_ = s.baud;
      Pull();
    }
    if (pending_.empty() && ahead_ == Ahead::kBad) Fail(now, bad_);
  } catch (const std::bad_alloc&) {
    Fail(now, kOutOfMemory);
  }
}

}  // namespace camsim
