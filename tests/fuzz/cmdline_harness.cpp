/*
 * Splits the input into words, runs the program's scan on them, then compares each word's number
 * with an independent calculation. The first broken rule is returned as text and ends the
 * checking. Range and speed are judged only when the scan returned 0.
 */
#include "tests/fuzz/cmdline_harness.h"

#include <vector>

#include "app/cmdline.h"

namespace fuzzing {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A 32-bit decimal worked out in 64 bits: the sign applied to the digits'
// value modulo 2^32.
int32_t ReferenceNumber(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  int64_t sign = 1;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) sign = text[i++] == '-' ? -1 : 1;
  int64_t value = 0;
  // Reducing at every digit keeps value below 2^32, so the next multiplication cannot overflow 64
  // bits; 4294967297 ends as 1.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = (value * 10 + (text[i] - '0')) % (int64_t{1} << 32);
  return static_cast<int32_t>(static_cast<uint32_t>(sign * value));
}

}  // namespace

std::string CheckCommandLine(const uint8_t* data, size_t size) {
  // One word exists from the start, so argc is at least 1 even for empty input.
  std::vector<std::string> words(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.emplace_back();
    } else {
      words.back().push_back(static_cast<char>(data[i]));
    }
  }
  // These pointers reach into words, which must not grow while they are used.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  RunSettings s;
  const int status = ScanCommandLine(static_cast<int>(words.size()), argv.data(), &s);
  if (status != 0 && status != 1) return "status " + std::to_string(status);
  // An end of zero or less is exempt: start 3 with end 0 passes.
  if (status == 0 && s.start > s.end && s.end > 0) {
    return "accepted a range from " + std::to_string(s.start) + " to " + std::to_string(s.end);
  }
  if (status == 0 && s.speedIndex > 4) return "speed index " + std::to_string(s.speedIndex);
  for (const std::string& w : words) {
    if (ParseNumber(w.c_str()) != ReferenceNumber(w)) return "ParseNumber read '" + w + "' wrong";
  }
  return "";
}

}  // namespace fuzzing
