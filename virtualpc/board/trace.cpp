/*
 * Writes characters and modem or settings changes as lines of text stamped in microseconds, and
 * passes the board's calls on to the line behind, if there is one. A settings change is only noted
 * when it comes; the next Record or Event writes it first. A failed write ends in Lose, which
 * keeps the error and drops the file, while the line behind still gets its calls.
 */
#include "virtualpc/board/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/console.h"
#include "host/signals.h"
#include "platform/registers.h"
#include "wire/trace_record.h"

namespace virtualpc {

std::unique_ptr<TraceLine> TraceLine::Open(const std::string& path) {
  std::unique_ptr<TraceLine> trace(new TraceLine(path));
  if (!trace->OpenFile()) return nullptr;
  return trace;
}

bool TraceLine::OpenFile() {
  struct stat st;
  const bool exists = stat(path_.c_str(), &st) == 0;
  consoleStream_ = exists ? host::StandardStreamOf(st) : 0;
  if (consoleStream_ != 0) {
    consoleWrite_ = {ToConsole, this};
    file_ = host::OpenWriteStream(&consoleWrite_);
  } else if (exists && S_ISCHR(st.st_mode)) {
    const int fd = open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    file_ = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (fd >= 0 && !file_) {
      // close may overwrite errno, which has to keep fdopen's reason.
      const int error = errno;
      close(fd);
      errno = error;
    }
  } else {
    file_ = host::OpenFileStream(path_, true);
  }
  return file_ != nullptr;
}

TraceLine::~TraceLine() {
  if (file_) fclose(file_);
}

// Only whole lines go on to the console; the rest waits in partialLine_. Given "ab\ncd", it writes
// "ab" with its newline and keeps "cd", which a later "ef\n" completes to "cdef".
void TraceLine::ToConsole(void* cookie, const char* text, size_t size) {
  auto* trace = static_cast<TraceLine*>(cookie);
  std::string& partial = trace->partialLine_;
  size_t whole = size;
  while (whole > 0 && text[whole - 1] != '\n') --whole;
  if (whole == 0) {
    partial.append(text, size);
    return;
  }
  // A signal that is to end the run ends the wait for room: the run ends at
  // its next step and the console gets what it can.
  const auto signalled = [] { return host::g_terminate != 0 || host::g_sigint != 0; };
  if (partial.empty()) {
    host::WriteInBulk(trace->consoleStream_, text, whole, signalled);
  } else {
    partial.append(text, whole);
    host::WriteInBulk(trace->consoleStream_, partial.data(), partial.size(), signalled);
    partial.clear();
  }
  partial.append(text + whole, size - whole);
}

void TraceLine::Record(char direction, Nanos at, const WireChar& c) {
  if (!file_) return;
  if (settingsChanged_) WriteSettings(at);
  if (fprintf(file_, "%lld %c %02x %u%s\n", static_cast<long long>(at / 1000), direction, c.value, c.baud,
              c.framingError ? " FE" : "") < 0)
    Lose();
}

void TraceLine::Event(Nanos at, const char* what) {
  if (!file_) return;
  if (settingsChanged_) WriteSettings(at);
  if (fprintf(file_, "%lld = %s\n", static_cast<long long>(at / 1000), what) < 0) Lose();
}

void TraceLine::WriteSettings(Nanos before) {
  settingsChanged_ = false;
  // Settings changed and set back before the next record leave no line.
  if (receiverBaud_ == writtenBaud_ && receiverFormat_ == writtenFormat_) return;
  writtenBaud_ = receiverBaud_;
  writtenFormat_ = receiverFormat_;
  // A character the real clock stamps before the change was read after it.
  const Nanos at = std::min(settingsAt_, before);
  if (fprintf(file_, "%lld = line %u %s\n", static_cast<long long>(at / 1000), receiverBaud_,
              wire::FormatName(receiverFormat_)) < 0)
    Lose();
}

void TraceLine::Break(uint32_t baud) {
  WireChar c;
  c.baud = baud;
  Record('>', Now(), c);
}

void TraceLine::End(bool signalled, int number) {
  char what[32];
  snprintf(what, sizeof what, "end %s %d", signalled ? "signal" : "exit", number);
  Event(Now(), what);
}

void TraceLine::Lose() {
  // errno is read before fclose can change it, and EIO stands in for zero.
  error_ = errno ? errno : EIO;
  fclose(file_);
  file_ = nullptr;
}

bool TraceLine::Flush() {
  // Buffered text may fail only here, after fprintf has reported success.
  if (file_ && (fflush(file_) != 0 || ferror(file_))) Lose();
  return !Failed();
}

void TraceLine::Report() {
  fprintf(stderr, "picpull: cannot write the line trace %s: %s\n", path_.c_str(), strerror(error_));
  error_ = 0;
}

void TraceLine::Transmit(const WireChar& c) {
  // Stamped at its start, where Arrived stamps the end: a character of 1,041,667 ns that ends at
  // 5,000,000 ns is recorded at 3958.
  Record('>', c.endNs - wire::CharacterTime(c.baud, c.format), c);
  if (line_) line_->Transmit(c);
}

void TraceLine::ModemControl(bool dtr, bool rts) {
  static const char* const kStates[] = {"modem dtr=0 rts=0", "modem dtr=0 rts=1", "modem dtr=1 rts=0",
                                        "modem dtr=1 rts=1"};
  // DTR counts 2 and RTS 1, so DTR alone picks entry 2.
  Event(Now(), kStates[(dtr ? 2 : 0) + (rts ? 1 : 0)]);
  if (line_) line_->ModemControl(dtr, rts);
}

void TraceLine::ReceiverSettings(uint32_t baud, uint8_t format) {
  // Only the kLcrFormat bits are compared, so a change in other bits writes nothing, though the
  // line behind gets format whole.
  if (baud != receiverBaud_ || (format & kLcrFormat) != receiverFormat_) {
    settingsChanged_ = true;
    settingsAt_ = Now();
  }
  receiverBaud_ = baud;
  receiverFormat_ = format & kLcrFormat;
  if (line_) line_->ReceiverSettings(baud, format);
}

void TraceLine::Arrived(const WireChar& c) {
  // A character whose settings differ from the receiver's is recorded as Garble returns it; c
  // itself stays as it came.
  if (c.baud != receiverBaud_ || (c.format & kLcrFormat) != receiverFormat_) {
    Record('<', c.endNs, Garble(c));
  } else {
    Record('<', c.endNs, c);
  }
}

}  // namespace virtualpc
