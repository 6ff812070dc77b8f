/*
 * Cuts trace text into lines and sorts each as a character, an event or malformed, in that order.
 * ParseTrace runs a whole text through one TraceStream, and ReadTrace does the same with a file's
 * contents.
 */
#include "tests/support/trace.h"

#include "tests/support/run_program.h"
#include "wire/trace_record.h"

namespace testing_support {

bool ParseTraceLine(std::string_view line, TraceChar* c) {
  wire::TraceRecord r;
  // An event is refused too, so false alone does not mean malformed; *c is then untouched.
  if (!wire::ParseTraceRecord(line, &r) || r.kind == wire::TraceRecord::Kind::kEvent) return false;
  c->us = r.us;
  c->dir = r.kind == wire::TraceRecord::Kind::kSent ? '>' : '<';
  c->value = r.value;
  c->baud = r.baud;
  c->framingError = r.framingError;
  return true;
}

bool IsTraceEvent(std::string_view line) {
  wire::TraceRecord r;
  return wire::ParseTraceRecord(line, &r) && r.kind == wire::TraceRecord::Kind::kEvent;
}

void TraceStream::Feed(const char* data, size_t size) {
  // Joins a line split between calls: "20001 > 0" and then "0 19200\n" give one character.
  partial_.append(data, size);
  size_t begin = 0;
  for (size_t end; (end = partial_.find('\n', begin)) != std::string::npos; begin = end + 1) {
    const std::string_view line(partial_.data() + begin, end - begin);
    TraceChar c;
    if (ParseTraceLine(line, &c)) {
      if (onChar_) onChar_(c);
    } else if (IsTraceEvent(line)) {
      if (onEvent_) onEvent_(std::string(line));
    } else if (onMalformed_) {
      onMalformed_(std::string(line));
    }
  }
  // Lines view partial_, so it is cut only after the loop.
  partial_.erase(0, begin);
}

Trace ParseTrace(std::string_view text) {
  Trace t;
  TraceStream stream([&](const TraceChar& c) { t.chars.push_back(c); },
                     [&](const std::string& line) { t.malformed.push_back(line); },
                     [&](const std::string& line) { t.events.push_back(line); });
  stream.Feed(text.data(), text.size());
  // A last line without its line end counts as malformed even if it would parse.
  if (!stream.Rest().empty()) {
    t.unterminated = true;
    t.malformed.push_back(stream.Rest());
  }
  return t;
}

Trace ReadTrace(const std::string& path) {
  const std::string text = ReadFile(path);
  // Parsed as text, the marker would become an unterminated, malformed line.
  return text == "<missing>" ? Trace{} : ParseTrace(text);
}

}  // namespace testing_support
