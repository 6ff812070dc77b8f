// The trace reader every end-to-end test relies on: what it takes for a
// character on the wire and what it refuses, so that a trace with
// something else in it fails the test that reads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/trace.h"

using namespace testing_support;

namespace {

TEST(TraceLine, TakesCharactersAndRefusesAnythingElse) {
  struct Case {
    std::string line;
    bool ok;
    TraceChar c;
  };
  const std::vector<Case> cases = {
      {"20001 > 00 19200", true, {20001, '>', 0x00, 19200, false}},
      {"0 < ff 115200", true, {0, '<', 0xff, 115200, false}},
      {"123456789012 < 3a 57600 FE", true, {123456789012, '<', 0x3a, 57600, true}},
      {"20001 > 0 19200", false, {}},        // one hex digit
      {"20001 > 0A 19200", false, {}},       // uppercase
      {"20001 > 00  19200", false, {}},      // two blanks
      {"20001 = 00 19200", false, {}},       // no direction
      {"20001 > 00", false, {}},             // no speed
      {"20001 > 00 19200 fe", false, {}},    // not the framing mark
      {"20001 > 00 19200 FE ", false, {}},   // trailing blank
      {"-5 > 00 19200", false, {}},
      {" 5 > 00 19200", false, {}},
      {"", false, {}},
      {"picpull: cannot write the line trace", false, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("\"" + k.line + "\"");
    TraceChar c;
    ASSERT_EQ(ParseTraceLine(k.line, &c), k.ok);
    if (!k.ok) continue;
    EXPECT_EQ(c.us, k.c.us);
    EXPECT_EQ(c.dir, k.c.dir);
    EXPECT_EQ(c.value, k.c.value);
    EXPECT_EQ(c.baud, k.c.baud);
    EXPECT_EQ(c.framingError, k.c.framingError);
  }
}

// A trace read as it comes off a pipe, in pieces that cut lines anywhere,
// gives the same characters as read whole, and keeps what a run cut off.
TEST(TraceStream, PiecesCutAnywhereGiveTheWholeTrace) {
  const std::string text = "10 > 00 19200\n1051 < 15 19200\n22000 > 1b 19200\nnot a line\n30000 < 06 57600 FE\n31";
  const Trace whole = ParseTrace(text);
  ASSERT_EQ(whole.chars.size(), 4u);
  EXPECT_EQ(whole.malformed, (std::vector<std::string>{"not a line", "31"}));
  EXPECT_TRUE(whole.unterminated);
  for (size_t piece = 1; piece <= 7; ++piece) {
    SCOPED_TRACE(piece);
    std::vector<TraceChar> chars;
    std::vector<std::string> malformed;
    TraceStream stream([&](const TraceChar& c) { chars.push_back(c); },
                       [&](const std::string& line) { malformed.push_back(line); });
    for (size_t at = 0; at < text.size(); at += piece) stream.Feed(text.data() + at, std::min(piece, text.size() - at));
    ASSERT_EQ(chars.size(), whole.chars.size());
    for (size_t i = 0; i < chars.size(); ++i) {
      EXPECT_EQ(chars[i].us, whole.chars[i].us);
      EXPECT_EQ(chars[i].value, whole.chars[i].value);
    }
    EXPECT_EQ(malformed, std::vector<std::string>{"not a line"});
    EXPECT_EQ(stream.Rest(), "31");
  }
  TraceTiming timing;
  for (const TraceChar& c : whole.chars) timing.Add(c);
  EXPECT_EQ(timing.lastUs, 30000);
  EXPECT_EQ(timing.longestSilenceUs, 20949);  // from 1051 to 22000
}

}  // namespace
