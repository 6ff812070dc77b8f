/*
 * Writes time-stamped lines to an optional log file and remembers why it first failed. Notes and
 * rejections both end in Write, which does nothing until Open has succeeded and again once a
 * failure is recorded. That failure is kept as text for the caller to ask for, not thrown.
 */
#include "camsim/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "host/host.h"

namespace camsim {

std::string Format(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  for (uint8_t b : bytes) {
    if (!text.empty()) text += ' ';
    text += Format("%02x", b);
  }
  return text;
}

CameraLog::~CameraLog() {
  if (file_) std::fclose(file_);
}

host::Result<> CameraLog::Open(const std::string& path) {
  file_ = host::OpenFileStream(path, true);
  if (file_ == nullptr) {
    // Saved before the message is built, since the string work may change errno.
    const int e = errno;
    return host::OsFailure(e, "cannot write camera log " + path);
  }
  std::setvbuf(file_, nullptr, _IOLBF, 0);
  path_ = path;
  return {};
}

void CameraLog::Write(wire::Nanos at, const std::string& text) {
  if (!file_ || Failed()) return;
  if (std::fprintf(file_, "%lld %s\n", static_cast<long long>(at / 1000), text.c_str()) < 0 || std::fflush(file_) != 0)
    Fail("camera log " + path_ + ": " + std::strerror(errno));
}

void CameraLog::Reject(wire::Nanos at, const std::string& what) {
  ++rejected_;
  Write(at, "rejected " + what);
}

void CameraLog::Fail(const std::string& why) {
  if (failure_.empty()) failure_ = why;
}

}  // namespace camsim
