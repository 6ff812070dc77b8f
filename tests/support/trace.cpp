/*
 * Turns trace text into TraceChar records, in pieces from a pipe or whole from a file. Feed joins
 * the pieces in partial_ and gives each complete line to ParseTraceLine; ParseTrace runs one such
 * stream over a whole text, and ReadTrace does that for a file.
 */
#include "tests/support/trace.h"

#include "tests/support/run_program.h"

namespace testing_support {

namespace {

// Digits at *at, as a number; false if there are none or too many.
bool Number(std::string_view s, size_t* at, int64_t* value) {
  const size_t begin = *at;
  int64_t v = 0;
  while (*at < s.size() && s[*at] >= '0' && s[*at] <= '9' && *at - begin < 18) v = v * 10 + (s[(*at)++] - '0');
  *value = v;
  // Eighteen digits fit an int64_t; a nineteenth is left unread and fails this test.
  return *at > begin && (*at == s.size() || s[*at] < '0' || s[*at] > '9');
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool ParseTraceLine(std::string_view line, TraceChar* c) {
  size_t at = 0;
  int64_t us = 0, baud = 0;
  if (!Number(line, &at, &us)) return false;
  // In "20001 > 00 19200" at is 5 here, and the speed begins at 11. The length check covers every
  // fixed index and one character of the speed.
  if (line.size() < at + 7 || line[at] != ' ' || (line[at + 1] != '>' && line[at + 1] != '<') || line[at + 2] != ' ')
    return false;
  const int high = HexDigit(line[at + 3]), low = HexDigit(line[at + 4]);
  if (high < 0 || low < 0 || line[at + 5] != ' ') return false;
  // dir and value are set before the speed is checked, so c counts only when the result is true.
  c->dir = line[at + 1];
  c->value = static_cast<uint8_t>(high * 16 + low);
  at += 6;
  if (!Number(line, &at, &baud) || baud > UINT32_MAX) return false;
  const std::string_view rest = line.substr(at);
  if (!rest.empty() && rest != " FE") return false;
  c->us = us;
  c->baud = static_cast<uint32_t>(baud);
  c->framingError = !rest.empty();
  return true;
}

void TraceStream::Feed(const char* data, size_t size) {
  partial_.append(data, size);
  size_t begin = 0;
  for (size_t end; (end = partial_.find('\n', begin)) != std::string::npos; begin = end + 1) {
    const std::string_view line(partial_.data() + begin, end - begin);
    TraceChar c;
    if (ParseTraceLine(line, &c)) {
      if (onChar_) onChar_(c);
    } else if (onMalformed_) {
      onMalformed_(std::string(line));
    }
  }
  // Erased once, after the loop, because line points into partial_. "12 > 0" stays here until "0
  // 9600" and a line end arrive.
  partial_.erase(0, begin);
}

Trace ParseTrace(std::string_view text) {
  Trace t;
  TraceStream stream([&](const TraceChar& c) { t.chars.push_back(c); },
                     [&](const std::string& line) { t.malformed.push_back(line); });
  stream.Feed(text.data(), text.size());
  // A last line without its end counts as malformed even if it would parse, since its speed may be
  // cut short.
  if (!stream.Rest().empty()) {
    t.unterminated = true;
    t.malformed.push_back(stream.Rest());
  }
  return t;
}

Trace ReadTrace(const std::string& path) {
  const std::string text = ReadFile(path);
  return text == "<missing>" ? Trace{} : ParseTrace(text);
}

}  // namespace testing_support
