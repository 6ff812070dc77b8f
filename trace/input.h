// A trace read line by line from a file or the standard input, through one
// fixed buffer: the memory stays the same however long the trace is.
#pragma once

#include <cstdint>
#include <string_view>

namespace trace {

class LineInput {
 public:
  // fd is read until its end; name is for the messages.
  LineInput(int fd, const char* name) : fd_(fd), name_(name) {}

  enum class Result : uint8_t { kLine, kEnd, kError };
  // The next line without its line end. A last line without one is
  // returned as a line, and Unterminated() says so afterwards. kError:
  // Error() holds the message (a read error, a line too long).
  Result Next(std::string_view* line);
  int64_t LineNumber() const { return number_; }
  bool Unterminated() const { return unterminated_; }
  const char* Error() const { return error_; }

 private:
  static constexpr size_t kSize = 1 << 18;
  // A trace line is a few dozen characters; one that fills this is none.
  static constexpr size_t kLongest = 4096;
  int fd_;
  const char* name_;
  char buffer_[kSize];
  size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
  bool unterminated_ = false;
  int64_t number_ = 0;
  char error_[512] = {};
};

}  // namespace trace
