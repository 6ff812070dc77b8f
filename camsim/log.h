// The camera's log (log=FILE): every note and everything it rejected, each
// stamped with the machine time in microseconds. A log that cannot be
// written stops the camera, since what it would have said must not be lost
// without a word.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/result.h"
#include "wire/line.h"

namespace camsim {

// printf into a string, for log lines (at most 255 characters).
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Bytes as two-digit hexadecimal numbers, separated by blanks.
std::string Hex(const std::vector<uint8_t>& bytes);

class CameraLog {
 public:
  CameraLog() = default;
  CameraLog(const CameraLog&) = delete;
  CameraLog& operator=(const CameraLog&) = delete;
  ~CameraLog();

  // Starts the log in the file at path, replacing it. Fails when it
  // cannot be written.
  host::Result<> Open(const std::string& path);

  void Note(wire::Nanos at, const std::string& what) { Write(at, "note: " + what); }
  // Counts what the camera rejected, whether or not a log is kept.
  void Reject(wire::Nanos at, const std::string& what);
  // Stops the camera for this reason, unless it stopped already.
  void Fail(const std::string& why);

  // Whether a log file is kept (log=).
  bool Kept() const { return file_ != nullptr; }
  bool Failed() const { return !failure_.empty(); }
  const std::string& Failure() const { return failure_; }
  int Rejected() const { return rejected_; }

 private:
  void Write(wire::Nanos at, const std::string& text);

  FILE* file_ = nullptr;  // log=FILE, or nullptr
  std::string path_;      // its name, for messages
  std::string failure_;   // why the camera stopped, when it did
  int rejected_ = 0;      // things rejected so far
};

}  // namespace camsim
