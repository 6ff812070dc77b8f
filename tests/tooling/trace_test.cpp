// The trace reader every end-to-end test relies on: what it takes for a
// character on the wire and what it refuses, so that a trace with
// something else in it fails the test that reads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/trace.h"
#include "wire/line.h"
#include "wire/trace_record.h"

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

// Event lines: what each says, and what is no event. A word no reader
// knows is an event all the same, so that older readers skip newer ones.
TEST(TraceRecord, ReadsEventsAndRefusesWhatIsNone) {
  using wire::TraceRecord;
  using E = TraceRecord::Event;
  struct Case {
    std::string line;
    bool ok;
    E event;
    uint32_t baud;
    uint8_t format;
    bool dtr, rts;
    int32_t status;
  };
  const std::vector<Case> cases = {
      {"12 = line 19200 8N1", true, E::kLine, 19200, 0x03, false, false, 0},
      {"12 = line 57600 5N1", true, E::kLine, 57600, 0x00, false, false, 0},
      {"12 = line 1 7E2", true, E::kLine, 1, 0x1E, false, false, 0},
      {"12 = line 9600 5O1.5", true, E::kLine, 9600, 0x0C, false, false, 0},
      {"12 = line 9600 8M1", true, E::kLine, 9600, 0x2B, false, false, 0},
      {"12 = line 9600 6S1", true, E::kLine, 9600, 0x39, false, false, 0},
      {"14 = modem dtr=1 rts=0", true, E::kModem, 0, 0, true, false, 0},
      {"95000 = end exit 2", true, E::kExit, 0, 0, false, false, 2},
      {"95000 = end signal 15", true, E::kSignal, 0, 0, false, false, 15},
      {"95000 = power off", true, E::kOther, 0, 0, false, false, 0},
      {"12 = line 19200 9N1", false, E::kNone, 0, 0, false, false, 0},
      {"12 = line 19200 8N1.5", false, E::kNone, 0, 0, false, false, 0},
      {"12 = line 0 8N1", false, E::kNone, 0, 0, false, false, 0},
      {"12 = line 19200", false, E::kNone, 0, 0, false, false, 0},
      {"14 = modem dtr=2 rts=0", false, E::kNone, 0, 0, false, false, 0},
      {"95000 = end exit", false, E::kNone, 0, 0, false, false, 0},
      {"95000 = end quit 1", false, E::kNone, 0, 0, false, false, 0},
      {"95000 = end exit 256", false, E::kNone, 0, 0, false, false, 0},
      {"95000 =  end exit 1", false, E::kNone, 0, 0, false, false, 0},
      {"95000 = end exit 1 ", false, E::kNone, 0, 0, false, false, 0},
      {"95000 = ", false, E::kNone, 0, 0, false, false, 0},
      {"095000 = end exit 1", false, E::kNone, 0, 0, false, false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("\"" + k.line + "\"");
    TraceRecord r;
    ASSERT_EQ(wire::ParseTraceRecord(k.line, &r), k.ok);
    if (!k.ok) continue;
    EXPECT_EQ(r.kind, TraceRecord::Kind::kEvent);
    EXPECT_EQ(r.event, k.event);
    EXPECT_EQ(r.baud, k.baud);
    EXPECT_EQ(r.format, k.format);
    EXPECT_EQ(r.dtr, k.dtr);
    EXPECT_EQ(r.rts, k.rts);
    EXPECT_EQ(r.status, k.status);
    EXPECT_FALSE(IsTraceEvent(k.line.substr(0, 2) + ">" + k.line.substr(3)));
    EXPECT_TRUE(IsTraceEvent(k.line));
  }
  // Every format's name reads back as the same format.
  for (int f = 0; f < 64; ++f) {
    if ((f & 0x08) == 0 && (f & 0x30) != 0) continue;  // no parity: bits 4 and 5 mean nothing
    uint8_t back = 0xFF;
    ASSERT_TRUE(wire::ParseFormatName(wire::FormatName(static_cast<uint8_t>(f)), &back)) << f;
    EXPECT_EQ(back, f) << wire::FormatName(static_cast<uint8_t>(f));
  }
}

// A framing error can be made to arrive as traced: the character that a
// receiver at another speed garbles into each value.
TEST(TraceRecord, UngarbledValueIsWhatGarblesIntoTheValue) {
  for (uint32_t baud : {1200u, 19200u, 38400u, 57600u, 115200u})
    for (int v = 0; v < 256; ++v) {
      wire::WireChar c;
      c.value = wire::UngarbledValue(static_cast<uint8_t>(v), baud);
      c.baud = baud;
      EXPECT_EQ(wire::Garble(c).value, v) << baud;
    }
}

// A trace read as it comes off a pipe, in pieces that cut lines anywhere,
// gives the same characters as read whole, and keeps what a run cut off.
TEST(TraceStream, PiecesCutAnywhereGiveTheWholeTrace) {
  const std::string text =
      "0 = line 19200 8N1\n10 > 00 19200\n1051 < 15 19200\n22000 > 1b 19200\nnot a line\n30000 < 06 57600 FE\n31";
  const Trace whole = ParseTrace(text);
  ASSERT_EQ(whole.chars.size(), 4u);
  EXPECT_EQ(whole.malformed, (std::vector<std::string>{"not a line", "31"}));
  EXPECT_EQ(whole.events, std::vector<std::string>{"0 = line 19200 8N1"});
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
