// A camera that answers as the camera of a line trace did (replay=FILE):
// after the program's bytes that came before an answer in the trace, the
// same answer's bytes, at the trace's speeds and times. Each character the
// camera sent is placed from the last character the program sent before it
// in the trace: when the program sends that character, the answer follows
// its start bit as it followed it in the trace, so that on the virtual
// clock every character arrives within the microsecond it was traced at.
// The trace is read as the replay goes; only what is scheduled is held.
// docs/camera.md, "Replaying a trace", has what a user sees.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "camsim/camera.h"
#include "camsim/log.h"
#include "wire/line.h"
#include "wire/trace_record.h"

namespace camsim {

// A trace's lines one by one, as they are read from its file; events are
// passed over. A last line without a line end was cut off and is left out.
class TraceReader {
 public:
  enum class Got {
    kChar,   // a character line
    kEnd,    // the end of the file
    kBad,    // a line that is not a trace line, or one whose time goes back
    kError,  // the file could not be read (errno in Error())
  };

  TraceReader() = default;
  TraceReader(const TraceReader&) = delete;
  TraceReader& operator=(const TraceReader&) = delete;
  ~TraceReader();

  // Fails with "cannot read PATH: REASON" when the file cannot be opened.
  host::Result<> Open(const std::string& path);
  Got Next(wire::TraceRecord* record);
  // The number of the line Next read last, from 1.
  int64_t LineNumber() const { return lineNumber_; }
  int Error() const { return error_; }
  // Whether the kBad line is one whose time is before the line's before it.
  bool TimeGoesBack() const { return timeGoesBack_; }

 private:
  // The next line without its line end into line_; false at the end of the
  // file, or on an error (error_).
  bool ReadLine();

  FILE* file_ = nullptr;
  std::string line_;
  bool tooLong_ = false;  // the line read is longer than any trace line
  int64_t lineNumber_ = 0;
  int64_t lastUs_ = 0;
  bool timeGoesBack_ = false;
  int error_ = 0;
};

class Replay final : public CameraLine {
 public:
  // Opens the trace and the log; reads the trace's first line. Fails with
  // "cannot read FILE: REASON" (or the log's message) when that fails.
  static host::Result<std::unique_ptr<Replay>> Create(const CameraOptions& options, CameraNotice notice);

  void Transmit(const wire::WireChar& c) override;
  void ReceiverSettings(uint32_t baud, uint8_t format) override;
  wire::Nanos NextEvent() const override;
  void Advance(wire::Nanos now, std::vector<wire::WireChar>& arrivals) override;
  // A line of the trace that is not a trace line, a trace that cannot be
  // read on, a log that cannot be written: the replay sends nothing more.
  const char* Failure() const override { return log_.Failed() ? log_.Failure().c_str() : nullptr; }

  // The speed of the last character the camera sent (19200 before any).
  uint32_t Speed() const override { return speed_; }
  // Whether the program left the trace (or went past its end): the camera
  // then answers nothing more.
  bool Stopped() const { return stopped_; }

 private:
  Replay(std::string path, CameraNotice notice) : path_(std::move(path)), notice_(std::move(notice)) {}

  // What the trace holds next, beyond what is scheduled.
  enum class Ahead { kSent, kReceived, kEnd, kBad };
  void ReadAhead();
  // The camera's character ahead, at its time from the anchor.
  void Schedule();
  // Schedules the next character once none is left.
  void Pull();
  // The program left the trace at `at`: said once, and nothing more is sent.
  void Stop(wire::Nanos at, const std::string& what);
  void Fail(wire::Nanos at, const std::string& why);
  std::string Where(int64_t line) const;

  struct Scheduled {
    wire::Nanos endNs;
    uint8_t value;
    bool framingError;
    uint32_t baud;
  };

  std::string path_;
  CameraNotice notice_;
  CameraLog log_;
  TraceReader reader_;

  Ahead ahead_ = Ahead::kEnd;
  wire::TraceRecord record_;  // the line ahead, when it is a character
  int64_t aheadLine_ = 0;         // its number in the trace
  std::string bad_;               // why the line ahead is kBad

  std::deque<Scheduled> pending_;  // the camera's characters scheduled, by time
  wire::Nanos lastScheduled_ = 0;
  // The program's character that the answers ahead follow: its time in the
  // trace and its start in this run.
  bool anchored_ = false;
  int64_t anchorUs_ = 0;
  wire::Nanos anchorStart_ = 0;

  bool receiverKnown_ = false;  // a pty's or the UART's settings were given
  uint32_t receiverBaud_ = 0;
  uint8_t receiverFormat_ = 0;
  uint32_t speed_ = 19200;
  bool stopped_ = false;
  wire::Nanos failedAt_ = wire::kNever;
};

}  // namespace camsim
