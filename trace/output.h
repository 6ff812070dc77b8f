// The standard output, buffered, that remembers the first write that failed.
#pragma once

#include <cstddef>

namespace trace {

class Output {
 public:
  // Appends text; formats like printf.
  void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Write(const char* text, size_t size);
  // Writes what is buffered: false once any write has failed (errno kept
  // in Error()).
  bool Flush();
  int Error() const { return error_; }

 private:
  static constexpr size_t kSize = 1 << 16;
  char buffer_[kSize];
  size_t used_ = 0;
  int error_ = 0;
};

}  // namespace trace
