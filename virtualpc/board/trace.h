// The line trace: a line that passes everything on to the line it wraps
// and writes a record per character on the wire, "20001 > 00 19200"
// (microseconds, direction, value, baud, FE when it could not be framed); a
// received one as the receiver saw it, garbled at another speed or format.
// Between them go events, "20000 = line 19200 8N1" and the like
// (wire/trace_record.h). A trace onto the program's own standard output or
// error goes through the console in whole lines; only a regular file is
// truncated.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "wire/line.h"

namespace virtualpc {

using wire::Line;
using wire::Nanos;
using wire::WireChar;
using wire::WireRun;
using wire::kNever;

class TraceLine final : public Line {
 public:
  // Opens path for writing; on failure returns nullptr with errno set.
  static std::unique_ptr<TraceLine> Open(const std::string& path);
  TraceLine(const TraceLine&) = delete;
  TraceLine& operator=(const TraceLine&) = delete;
  ~TraceLine() override;

  // The machine's clock, which stamps the events.
  void SetClock(const Nanos* now) { now_ = now; }

  // What the trace wraps; nullptr: nothing is plugged in behind it.
  void Plug(std::unique_ptr<Line> line) { line_ = std::move(line); }
  bool HasLine() const { return line_ != nullptr; }

  void Transmit(const WireChar& c) override;
  void ModemControl(bool dtr, bool rts) override;
  void ReceiverSettings(uint32_t baud, uint8_t format) override;
  Nanos NextEvent() const override { return line_ ? line_->NextEvent() : kNever; }
  void Advance(Nanos now, std::vector<WireChar>& arrivals) override {
    if (line_) line_->Advance(now, arrivals);
  }
  void TakeRuns(std::deque<WireRun>& runs) override {
    if (line_) line_->TakeRuns(runs);
  }
  // A character reaches the UART, stamped as the UART takes it (the real
  // clock stamps one when it is read from the host).
  void Arrived(const WireChar& c);
  int WaitHandle() const override { return line_ ? line_->WaitHandle() : -1; }
  const char* Failure() const override { return line_ ? line_->Failure() : nullptr; }

  // The break a serial device was stopped with: a NUL at baud, sent now.
  void Break(uint32_t baud);
  // The program's end: "end exit N", or "end signal N" when signalled.
  void End(bool signalled, int number);

  // A failed write loses its record and is to end the run: Failed() until
  // Report() has told the user.
  bool Failed() const { return error_ != 0; }
  // Writes out what is buffered; false (and Failed) when that fails.
  bool Flush();
  // Says that the trace could not be written, once.
  void Report();

 private:
  explicit TraceLine(std::string path) : path_(std::move(path)) {}
  bool OpenFile();
  void Record(char direction, Nanos at, const WireChar& c);
  void Event(Nanos at, const char* what);
  // Writes the line event of settings made and not yet written, if they
  // differ from the last written, stamped no later than before.
  void WriteSettings(Nanos before);
  Nanos Now() const { return now_ ? *now_ : 0; }
  void Lose();
  // What the trace's stream hands the console: whole lines, the rest of
  // the last one kept until it ends.
  static void ToConsole(void* cookie, const char* text, size_t size);

  std::string path_;
  FILE* file_ = nullptr;
  int consoleStream_ = 0;     // 1 or 2: onto that standard stream, through the console
  host::WriteStream consoleWrite_{};  // its stream's write function
  std::string partialLine_;
  int error_ = 0;  // the error number of the failed write, until reported
  std::unique_ptr<Line> line_;
  // What the UART receives at, which decides how a character arrives.
  uint32_t receiverBaud_ = 0;
  uint8_t receiverFormat_ = 0;
  // The settings as last written to the trace, and when the UART's last
  // changed: a change is written before the next line, so that the steps
  // of a reprogramming leave none.
  uint32_t writtenBaud_ = 0;
  uint8_t writtenFormat_ = 0;
  bool settingsChanged_ = false;
  Nanos settingsAt_ = 0;
  const Nanos* now_ = nullptr;
};

}  // namespace virtualpc
