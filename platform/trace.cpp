/*
 * Logs characters in both directions as text lines and forwards transmissions and line settings to
 * the wrapped line, if any. Arrivals are logged but not forwarded. After a failed write the file
 * is closed, and forwarding goes on without logging.
 */
#include "platform/trace.h"

#include <cerrno>
#include <cstring>

#include "platform/registers.h"

namespace platform {

std::unique_ptr<TraceLine> TraceLine::Open(const std::string& path) {
  FILE* file = fopen(path.c_str(), "w");
  if (!file) return nullptr;
  return std::unique_ptr<TraceLine>(new TraceLine(path, file));
}

TraceLine::~TraceLine() {
  if (file_) fclose(file_);
}

void TraceLine::Record(char direction, Nanos at, const WireChar& c) {
  if (!file_) return;
  if (fprintf(file_, "%lld %c %02x %u%s\n", static_cast<long long>(at / 1000), direction, c.value, c.baud,
              c.framingError ? " FE" : "") < 0)
    Lose();
}

void TraceLine::Lose() {
  // Taken before fclose, which can overwrite errno; EIO keeps the code nonzero.
  error_ = errno ? errno : EIO;
  fclose(file_);
  file_ = nullptr;
}

bool TraceLine::Flush() {
  if (file_ && (fflush(file_) != 0 || ferror(file_))) Lose();
  return !Failed();
}

void TraceLine::Report() {
  fprintf(stderr, "picpull: cannot write the line trace %s: %s\n", path_.c_str(), strerror(error_));
  error_ = 0;
}

void TraceLine::Transmit(const WireChar& c) {
  // A sent character is stamped with its start, an arrival with its end.
  Record('>', c.endNs - CharacterTime(c.baud, c.format), c);
  if (line_) line_->Transmit(c);
}

void TraceLine::ModemControl(bool dtr, bool rts) {
  if (line_) line_->ModemControl(dtr, rts);
}

void TraceLine::ReceiverSettings(uint32_t baud, uint8_t format) {
  receiverBaud_ = baud;
  receiverFormat_ = format & kLcrFormat;
  if (line_) line_->ReceiverSettings(baud, format);
}

void TraceLine::Arrived(const WireChar& c) {
  // The UART's receiver makes the same comparison, so a mismatched character is traced garbled.
  if (c.baud != receiverBaud_ || (c.format & kLcrFormat) != receiverFormat_) {
    Record('<', c.endNs, Garble(c));
  } else {
    Record('<', c.endNs, c);
  }
}

}  // namespace platform
