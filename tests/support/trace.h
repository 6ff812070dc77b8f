// The line trace a program writes to PICPULL_TRACE: one line per character
// on the wire, "US DIR XX BAUD" with " FE" after a character that arrived
// with a framing error, e.g. "20001 > 00 19200", and events between them,
// "US = WORDS" (wire/trace_record.h parses both). Every test that looks at
// a trace reads it here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct TraceChar {
  int64_t us = 0;             // machine time in microseconds since the start
  char dir = 0;               // '>' to the camera, '<' from it
  uint8_t value = 0;
  uint32_t baud = 0;          // the speed it travelled at
  bool framingError = false;  // " FE"
};

// One line without its line end; false when it is not a character line to
// the letter (lowercase hex of two digits, one blank between fields).
bool ParseTraceLine(std::string_view line, TraceChar* c);
// Whether a line is an event line ("20000 = line 19200 8N1").
bool IsTraceEvent(std::string_view line);

struct Trace {
  std::vector<TraceChar> chars;
  std::vector<std::string> malformed;  // the lines that are not trace lines, in order
  std::vector<std::string> events;     // the event lines, in order
  bool unterminated = false;           // the last line has no line end
};

Trace ParseTrace(std::string_view text);
// A trace file; a missing file reads as an empty trace.
Trace ReadTrace(const std::string& path);

// The bytes the program sent to the camera, in order.
inline std::string SentBytes(const std::vector<TraceChar>& chars) {
  std::string sent;
  for (const TraceChar& c : chars)
    if (c.dir == '>') sent += static_cast<char>(c.value);
  return sent;
}

// A trace as it comes, on a pipe: a long run's trace is tens of megabytes,
// and only what each line says is kept. Each whole line goes to onChar, to
// onEvent for an event, or to onMalformed when it is not a trace line.
class TraceStream {
 public:
  explicit TraceStream(std::function<void(const TraceChar&)> onChar,
                       std::function<void(const std::string&)> onMalformed = nullptr,
                       std::function<void(const std::string&)> onEvent = nullptr)
      : onChar_(std::move(onChar)), onMalformed_(std::move(onMalformed)), onEvent_(std::move(onEvent)) {}

  void Feed(const char* data, size_t size);
  // What is left after the last line end (a line cut off by the end).
  const std::string& Rest() const { return partial_; }

 private:
  std::function<void(const TraceChar&)> onChar_;
  std::function<void(const std::string&)> onMalformed_;
  std::function<void(const std::string&)> onEvent_;
  std::string partial_;
};

// The timing of a trace: when its last character ended, and the longest
// quiet time between two characters (from the start for the first).
struct TraceTiming {
  int64_t lastUs = -1;
  int64_t longestSilenceUs = 0;
  void Add(const TraceChar& c) {
    longestSilenceUs = std::max(longestSilenceUs, c.us - (lastUs < 0 ? 0 : lastUs));
    lastUs = c.us;
  }
};

}  // namespace testing_support
