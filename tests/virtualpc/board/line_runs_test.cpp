// A line that hands the board its characters in runs (as the simulated
// camera does) against the same characters handed over one by one through
// Advance: the driver must read the same bytes with the same errors at the
// same machine times, and the line trace must say the same, character for
// character, also when the receiver changes speed in the middle of a run;
// and a run received at the receiver's own settings, as a host device's.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "serial/port.h"
#include "serial/receive.h"
#include "serial/stream.h"
#include "tests/support/expected_output.h"
#include "tests/support/scripted_line.h"
#include "virtualpc/machine.h"

using wire::Nanos;
using wire::WireRun;
using testing_support::Occurrences;
using testing_support::ScriptedLine;

namespace {

constexpr Nanos kMs = 1'000'000;

// Hands every run over at once, the first time the board asks.
class RunsLine : public wire::Line {
 public:
  explicit RunsLine(std::vector<WireRun> runs) : runs_(std::move(runs)) {}
  void Transmit(const wire::WireChar&) override {}
  Nanos NextEvent() const override { return wire::kNever; }
  void Advance(Nanos, std::vector<wire::WireChar>&) override {}
  void TakeRuns(std::deque<WireRun>& runs) override {
    for (WireRun& r : runs_) runs.push_back(std::move(r));
    runs_.clear();
  }

 private:
  std::vector<WireRun> runs_;
};

WireRun Run(Nanos firstEnd, uint32_t baud, std::vector<uint8_t> bytes) {
  WireRun r;
  r.bytes = std::move(bytes);
  r.firstEnd = firstEnd;
  r.baud = baud;
  r.format = 0x03;
  r.interval = wire::CharacterTime(baud, 0x03);
  return r;
}

std::vector<uint8_t> Counting(size_t n, uint8_t from) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

struct Case {
  const char* name;
  std::vector<WireRun> runs;
  // The driver reads this many bytes, then sets the speed (0: it does
  // not), then reads the rest.
  size_t readFirst;
  uint32_t switchTo;
  size_t garbled;  // characters the receiver cannot frame
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// What the program sees of a run of characters, and what the trace says.
struct Seen {
  std::vector<uint8_t> bytes;
  Nanos end = 0;
  std::string trace;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Seen Play(const Case& c, bool asRuns) {
  // The trace goes in a folder of its own: the same suite runs in other
  // build trees at the same time, and under a fixed name in the shared
  // temporary folder one tree read or removed another's trace.
  std::string dir = testing::TempDir() + "line_runs_XXXXXX";
  if (!mkdtemp(dir.data())) {
    ADD_FAILURE() << "cannot make a folder for the trace";
    return {};
  }
  const std::string trace = dir + "/" + c.name + (asRuns ? ".runs" : ".chars");
  ScriptedLine::Shared shared;
  virtualpc::MachineOptions o;
  o.trace = trace;
  if (asRuns) {
    o.line = std::make_unique<RunsLine>(c.runs);
  } else {
    for (const WireRun& r : c.runs)
      for (size_t i = 0; i < r.bytes.size(); ++i) shared.toSend.push_back(r.At(i));
    o.line = std::make_unique<ScriptedLine>(&shared);
  }
  virtualpc::StartMachine(std::move(o));
  Seen seen;
  EXPECT_EQ(OpenPort(1), 0);
  size_t total = 0;
  for (const WireRun& r : c.runs) total += r.bytes.size();
  auto read = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = 0;
      if (ReadBytes(0, &b, 1) != 1) return;
      seen.bytes.push_back(b);
    }
  };
  read(c.readFirst);
  if (c.switchTo) SetSpeed(c.switchTo);
  read(total - c.readFirst);
  seen.end = virtualpc::MachineTime();
  ShutdownPort();
  // A new machine closes the old one's trace.
  virtualpc::StartMachine({});
  seen.trace = ReadText(trace);
  std::remove(trace.c_str());
  rmdir(dir.c_str());
  return seen;
}

const std::vector<Case> kCases = {
    {"OneRun", {Run(5 * kMs, 19200, Counting(40, 0x30))}, 40, 0, 0},
    {"RunsBackToBackApartAndEmpty",
     {Run(5 * kMs, 19200, Counting(3, 0x41)), Run(5 * kMs + 3 * wire::CharacterTime(19200, 0x03), 19200, {0x7E}),
      Run(9 * kMs, 19200, {}), Run(30 * kMs, 19200, Counting(5, 0x61))},
     9, 0, 0},
    {"ReceiverSwitchesSpeedInTheMiddle", {Run(5 * kMs, 19200, Counting(30, 0x01))}, 10, 57600, 20},
    {"RunAtAnotherSpeed", {Run(5 * kMs, 57600, Counting(8, 0x10))}, 8, 0, 8},
};

class LineRuns : public ::testing::TestWithParam<Case> {};

TEST_P(LineRuns, ReachTheUartAsCharactersOneByOne) {
  const Case& c = GetParam();
  const Seen chars = Play(c, false);
  const Seen runs = Play(c, true);
  size_t total = 0;
  for (const WireRun& r : c.runs) total += r.bytes.size();
  ASSERT_EQ(chars.bytes.size(), total) << "the reference run lost characters";
  EXPECT_EQ(runs.bytes, chars.bytes);
  EXPECT_EQ(runs.end, chars.end);
  EXPECT_EQ(runs.trace, chars.trace);
  EXPECT_EQ(Occurrences(runs.trace, " < "), total);
  EXPECT_EQ(Occurrences(runs.trace, " FE\n"), c.garbled) << "characters the receiver could not frame";
}

// A run a host device hands over has framed its characters itself: each
// reaches the UART at whatever the UART is set to, also after the driver
// switched speed in the middle of it, and the trace says so.
TEST(LineRunsAtTheReceiversSettings, AreNeverGarbled) {
  struct Shape {
    const char* name;
    size_t readFirst;
    uint32_t switchTo;
  };
  const Shape shapes[] = {{"AtTheReceiversSpeed", 12, 0}, {"ReceiverSwitchesSpeedInTheMiddle", 10, 57600}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    WireRun run = ::Run(5 * kMs, 19200, Counting(30, 0x01));
    run.baud = wire::kReceiverSettings;
    const Case c{shape.name, {run}, shape.readFirst, shape.switchTo, 0};
    const Seen seen = Play(c, true);
    EXPECT_EQ(seen.bytes, Counting(30, 0x01));
    EXPECT_EQ(Occurrences(seen.trace, " < "), 30u);
    EXPECT_EQ(Occurrences(seen.trace, " FE\n"), 0u) << seen.trace;
  }
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Board, LineRuns, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
