/*
 * Hands out lines as views into one fixed buffer, which is refilled only when it holds no whole
 * line, so a view is good only until the next call.
 */
#include "trace/input.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace trace {

LineInput::Result LineInput::Next(std::string_view* line) {
  for (;;) {
    const char* at = static_cast<const char*>(memchr(buffer_ + begin_, '\n', end_ - begin_));
    if (at) {
      ++number_;
      *line = std::string_view(buffer_ + begin_, static_cast<size_t>(at - (buffer_ + begin_)));
      begin_ = static_cast<size_t>(at - buffer_) + 1;
      return Result::kLine;
    }
    // Fewer than kLongest bytes remain past this point, so after the move below read always has
    // room; a request for 0 bytes would look like the end of input.
    if (end_ - begin_ >= kLongest) {
      snprintf(error_, sizeof error_, "%s:%lld: not a trace line (longer than %zu characters)", name_,
               static_cast<long long>(number_ + 1), kLongest);
      return Result::kError;
    }
    if (eof_) {
      if (begin_ == end_) return Result::kEnd;
      ++number_;
      unterminated_ = true;
      *line = std::string_view(buffer_ + begin_, end_ - begin_);
      begin_ = end_;
      return Result::kLine;
    }
    if (begin_ > 0) {
      memmove(buffer_, buffer_ + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    const ssize_t n = read(fd_, buffer_ + end_, kSize - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      snprintf(error_, sizeof error_, "%s: %s", name_, strerror(errno));
      return Result::kError;
    }
    // The loop runs once more to hand out what is left.
    if (n == 0) eof_ = true;
    end_ += static_cast<size_t>(n);
  }
}

}  // namespace trace
