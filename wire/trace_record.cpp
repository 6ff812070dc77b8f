/*
 * Turns one trace line into a TraceRecord and converts between LCR format bits and names such as
 * 8N1. ParseTraceRecord reads the time and direction, then either hands the words of an event to
 * ParseEvent or reads a character's byte, speed and framing mark itself. Parsing is strict, so a
 * line has to match in full. Format names come from a table built at compile time, and
 * UngarbledValue undoes the byte change made by Garble.
 */
#include "wire/trace_record.h"

#include <cstring>

namespace wire {

namespace {

// Digits at *at, as a number; false if there are none, too many, or a
// leading zero of a longer number.
bool Number(std::string_view s, size_t* at, int64_t* value) {
  // Moves *at past the digits it reads. The limit of 18 digits keeps v within int64_t; a 19th
  // digit makes the call fail.
  const size_t begin = *at;
  int64_t v = 0;
  while (*at < s.size() && s[*at] >= '0' && s[*at] <= '9' && *at - begin < 18) v = v * 10 + (s[(*at)++] - '0');
  *value = v;
  if (*at == begin || (*at < s.size() && s[*at] >= '0' && s[*at] <= '9')) return false;
  // "0" passes, "007" does not.
  return !(s[begin] == '0' && *at - begin > 1);
}

// The whole of s as a number.
bool WholeNumber(std::string_view s, int64_t* value) {
  size_t at = 0;
  return Number(s, &at, value) && at == s.size();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool Flag(std::string_view word, std::string_view name, bool* value) {
  // The exact length makes the index below valid: "dtr=1" is the three letters of the name plus
  // two.
  if (word.size() != name.size() + 2 || word.substr(0, name.size()) != name || word[name.size()] != '=') return false;
  const char c = word[name.size() + 1];
  if (c != '0' && c != '1') return false;
  *value = c == '1';
  return true;
}

// The event's words: "line 19200 8N1", "modem dtr=1 rts=0", "end exit 1".
bool ParseEvent(std::string_view text, TraceRecord* r) {
  if (text.empty() || text.front() == ' ' || text.back() == ' ' || text.find("  ") != std::string_view::npos)
    return false;
  // A view into the caller's line, which must outlive the record.
  r->text = text;
  const size_t first = text.find(' ');
  const std::string_view word = text.substr(0, first);
  const std::string_view rest = first == std::string_view::npos ? std::string_view() : text.substr(first + 1);
  const size_t second = rest.find(' ');
  const std::string_view a = rest.substr(0, second);
  // Holds everything after the second word, so a surplus word stays in b and makes the checks of a
  // known event fail.
  const std::string_view b = second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);
  int64_t n = 0;
  if (word == "line") {
    if (!WholeNumber(a, &n) || n <= 0 || n > UINT32_MAX || !ParseFormatName(b, &r->format)) return false;
    r->event = TraceRecord::Event::kLine;
    r->baud = static_cast<uint32_t>(n);
  } else if (word == "modem") {
    if (!Flag(a, "dtr", &r->dtr) || !Flag(b, "rts", &r->rts)) return false;
    r->event = TraceRecord::Event::kModem;
  } else if (word == "end") {
    // A known word with bad operands is refused, not passed on as kOther.
    if (!WholeNumber(b, &n) || n > 255) return false;
    if (a == "exit") {
      r->event = TraceRecord::Event::kExit;
    } else if (a == "signal") {
      r->event = TraceRecord::Event::kSignal;
    } else {
      return false;
    }
    r->status = static_cast<int32_t>(n);
  } else {
    r->event = TraceRecord::Event::kOther;
  }
  return true;
}

}  // namespace

bool ParseTraceRecord(std::string_view line, TraceRecord* r) {
  size_t at = 0;
  int64_t us = 0;
  if (!Number(line, &at, &us)) return false;
  // The shortest event, "5 = x", has four characters after the time.
  if (line.size() < at + 4 || line[at] != ' ' || line[at + 2] != ' ') return false;
  const char dir = line[at + 1];
  *r = TraceRecord{};
  r->us = us;
  if (dir == '=') {
    r->kind = TraceRecord::Kind::kEvent;
    return ParseEvent(line.substr(at + 3), r);
  }
  // A character needs at least seven after the time: blank, direction, blank, two hex digits,
  // blank and one digit of speed.
  if ((dir != '>' && dir != '<') || line.size() < at + 7) return false;
  const int high = HexDigit(line[at + 3]), low = HexDigit(line[at + 4]);
  if (high < 0 || low < 0 || line[at + 5] != ' ') return false;
  r->kind = dir == '>' ? TraceRecord::Kind::kSent : TraceRecord::Kind::kReceived;
  r->value = static_cast<uint8_t>(high * 16 + low);
  at += 6;
  int64_t baud = 0;
  // Unlike a line event, a character may carry speed 0.
  if (!Number(line, &at, &baud) || baud > UINT32_MAX) return false;
  const std::string_view rest = line.substr(at);
  if (!rest.empty() && rest != " FE") return false;
  r->baud = static_cast<uint32_t>(baud);
  r->framingError = !rest.empty();
  return true;
}

namespace {

// Data bits, parity, stop bits: 4 x 5 x 2 names, each in a slot of 6.
struct FormatNames {
  // The longest names, such as "5N1.5", take five characters; the zero already in the slot ends
  // them.
  char names[4 * 5 * 2][6] = {};
  constexpr FormatNames() {
    for (int bits = 0; bits < 4; ++bits)
      for (int parity = 0; parity < 5; ++parity)
        for (int stop = 0; stop < 2; ++stop) {
          // FormatName has to index the same way: 8N1 is (3 * 5 + 0) * 2 + 0 = slot 30.
          char* n = names[(bits * 5 + parity) * 2 + stop];
          n[0] = static_cast<char>('5' + bits);
          n[1] = "NOEMS"[parity];
          const char* s = stop == 0 ? "1" : bits == 0 ? "1.5" : "2";
          for (int i = 0; s[i]; ++i) n[2 + i] = s[i];
        }
  }
};
constexpr FormatNames kFormatNames;

}  // namespace

const char* FormatName(uint8_t format) {
  const int bits = format & 0x03;
  const int stop = (format >> 2) & 1;
  int parity = 0;  // N
  // Without bit 0x08 the even and stick bits are ignored, so 0x13 also gives "8N1", which parses
  // back as 0x03. With it, 0x1B gives "8E1".
  if (format & 0x08) {
    const bool even = format & 0x10, stick = format & 0x20;
    parity = stick ? (even ? 4 : 3) : (even ? 2 : 1);
  }
  return kFormatNames.names[(bits * 5 + parity) * 2 + stop];
}

bool ParseFormatName(std::string_view name, uint8_t* format) {
  if (name.size() < 3 || name[0] < '5' || name[0] > '8') return false;
  const uint8_t bits = static_cast<uint8_t>(name[0] - '5');
  const char* parities = "NOEMS";
  const char* p = static_cast<const char*>(memchr(parities, name[1], 5));
  if (!p || name[1] == '\0') return false;
  // In the order of the letters in parities, since p's offset there is the index.
  static const uint8_t kParityBits[] = {0x00, 0x08, 0x18, 0x28, 0x38};
  const std::string_view stop = name.substr(2);
  uint8_t stopBit = 0;
  if (stop == "1") {
    // Each stop length is valid only with matching data bits: "5N2" and "8N1.5" are refused.
    stopBit = 0;
  } else if ((stop == "2" && bits != 0) || (stop == "1.5" && bits == 0)) {
    stopBit = 0x04;
  } else {
    return false;
  }
  *format = static_cast<uint8_t>(bits | stopBit | kParityBits[p - parities]);
  return true;
}

uint8_t UngarbledValue(uint8_t value, uint32_t baud) {
  // Garble takes v to rotate-left-3(v) ^ 0x5A ^ (baud >> 8).
  const uint8_t rotated = static_cast<uint8_t>(value ^ 0x5A ^ static_cast<uint8_t>(baud >> 8));
  // Rotates right by 3. At 9600 baud Garble turns 0x41 into 0x75; the XORs bring that back to
  // 0x0A, and the rotation to 0x41.
  return static_cast<uint8_t>((rotated >> 3) | (rotated << 5));
}

}  // namespace wire
