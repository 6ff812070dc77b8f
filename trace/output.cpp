/*
 * Gathers text in one buffer and writes it to standard output when room runs short or on Flush;
 * after the first write error the error stays set and later text is dropped.
 */
#include "trace/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace trace {

void Output::Print(const char* format, ...) {
  if (kSize - used_ < 1024) Flush();
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buffer_ + used_, kSize - used_, format, args);
  va_end(args);
  // vsnprintf returns the length the text wanted, so a cut text counts only what fitted, without
  // its NUL.
  if (n > 0) used_ += static_cast<size_t>(n) < kSize - used_ ? static_cast<size_t>(n) : kSize - used_ - 1;
}

void Output::Write(const char* text, size_t size) {
  if (kSize - used_ < size) Flush();
  if (size > kSize) size = kSize;
  memcpy(buffer_ + used_, text, size);
  used_ += size;
}

bool Output::Flush() {
  size_t done = 0;
  while (done < used_ && error_ == 0) {
    const ssize_t n = write(STDOUT_FILENO, buffer_ + done, used_ - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  used_ = 0;
  return error_ == 0;
}

}  // namespace trace
