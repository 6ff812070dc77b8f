// The camera that replays a line trace (replay=FILE), driven as the UART
// drives a line: a table of small traces, each with what the program sends
// and what must reach it, and when; then the options that go with replay=
// and the trace that cannot be read.
#include "tests/camsim/camera_fixture.h"

#include <unistd.h>

#include "wire/trace_record.h"

namespace camsim::camera_test {
namespace {

constexpr Nanos kUs = 1000;

// A character the program sends: its start bit's time, its byte, its speed.
struct Sent {
  Nanos startNs;
  uint8_t value;
  uint32_t baud = 19200;
};

// A character that reaches the program.
struct Got {
  Nanos endNs;
  uint8_t value;
  uint32_t baud = 19200;
  bool framingError = false;
  bool operator==(const Got&) const = default;
};

void PrintTo(const Got& g, std::ostream* os) {
  *os << g.endNs << " ns: " << std::hex << int{g.value} << std::dec << " at " << g.baud << (g.framingError ? " FE" : "");
}

struct Case {
  std::string name;
  std::string trace;
  uint32_t receiverBaud;  // what the UART receives at, 8N1
  std::vector<Sent> sent;
  std::vector<Got> got;   // everything that reaches the program, in order
  std::string notice;     // what the replay says when the program leaves the trace; empty: nothing
  std::string failure;    // how the replay stops; empty: it does not
};

// The trace's file name stands as FILE in notices and failures.
const std::vector<Case> kCases = {
    // Answers follow the program's character they follow in the trace, by
    // as long after its start bit, however late the program sends it; the
    // events are passed over, the break is a character like the others.
    {"CleanExchange",
     "12 = line 19200 8N1\n14 = modem dtr=1 rts=1\n2020 > 00 19200\n3061 < 15 19200\n"
     "5000 = line 57600 8N1\n9000 > 1b 57600\n9500 < 06 57600\n9673 < 07 57600\n20000 > 00 1200\n"
     "20100 < 15 19200\n30000 = end exit 0\n",
     19200,
     {{2020 * kUs + 300, 0x00}, {70000 * kUs + 1, 0x1b, 57600}, {90000 * kUs, 0x00, 1200}},
     {{3061 * kUs + 300, 0x15},
      {70500 * kUs + 1, 0x06, 57600},
      {70673 * kUs + 1, 0x07, 57600},
      {90100 * kUs, 0x15}},
     "",
     ""},
    // A character the receiver framed wrongly, replayed to a receiver at
    // its speed: the traced byte with a framing error.
    {"FramingErrorAtTheTracedSpeed", "100 > 00 57600\n300 < 9f 57600 FE\n", 57600, {{100 * kUs, 0x00, 57600}},
     {{300 * kUs, 0x9f, 57600, true}}, "", ""},
    // At another speed: the byte the receiver garbles into the traced one.
    {"FramingErrorAtAnotherSpeed", "100 > 00 19200\n900 < 9f 57600 FE\n", 19200, {{100 * kUs, 0x00}},
     {{900 * kUs, wire::UngarbledValue(0x9f, 57600), 57600}}, "", ""},
    // The program sends another byte, or the same at another speed: the
    // rest of the answer is not sent, nor anything after.
    {"DivergenceByValue", "100 > 00 19200\n200 < 15 19200\n300 > 1b 19200\n400 < 06 19200\n", 19200,
     {{100 * kUs, 0x00}, {300 * kUs, 0x1c}, {500 * kUs, 0x1b}},
     {{200 * kUs, 0x15}},
     "the program sent 1c at 19200 baud where FILE line 3 has 1b at 19200 baud: the replay answers nothing more",
     ""},
    {"DivergenceBySpeed", "100 > 00 19200\n200 < 15 19200\n250 < 15 19200\n", 19200, {{100 * kUs, 0x00, 9600}}, {},
     "the program sent 00 at 9600 baud where FILE line 1 has 00 at 19200 baud: the replay answers nothing more", ""},
    // After its last line the trace answers nothing; a line cut off by
    // the end is left out.
    {"TraceThatEnds", "100 > 00 19200\n200 < 15 19200\n300 < 1", 19200, {{100 * kUs, 0x00}, {400 * kUs, 0x00}},
     {{200 * kUs, 0x15}},
     "the program sent 00 at 19200 baud after the last line of FILE: the replay answers nothing more", ""},
    // A line that is not a trace line stops the camera once it is reached;
    // what comes before it is sent.
    {"MalformedLine", "100 > 00 19200\n200 < 15 19200\n200 < 15 19200 XX\n300 < 15 19200\n", 19200,
     {{100 * kUs, 0x00}}, {{200 * kUs, 0x15}}, "", "camera replay: FILE line 3 is not a trace line"},
    {"TimeThatGoesBack", "100 > 00 19200\n200 < 15 19200\n150 < 15 19200\n", 19200, {{100 * kUs, 0x00}},
     {{200 * kUs, 0x15}}, "", "camera replay: FILE line 3 goes back in time"},
    // What the camera sent before the program's first byte goes at its
    // traced time.
    {"CharactersBeforeTheFirstProgramByte", "10 = line 19200 8N1\n500 < 15 19200\n1200 < 15 19200\n2000 > 00 19200\n",
     19200, {{2500 * kUs, 0x00}}, {{500 * kUs, 0x15}, {1200 * kUs, 0x15}}, "", ""},
};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReplayTable : public ::testing::TestWithParam<Case> {};

TEST_P(ReplayTable, SendsWhatTheTraceHoldsAfterTheProgramsBytes) {
  const Case& c = GetParam();
  const std::string path = Card().logs + "/" + c.name + ".trace";
  TestCard::Write(path, Bytes(c.trace.begin(), c.trace.end()));
  CameraOptions options;
  const host::Result<> parsed = ParseCameraOptions("replay=" + path, &options);
  ASSERT_TRUE(parsed) << parsed.Reason();
  std::vector<std::string> notices;
  host::Result<std::unique_ptr<CameraLine>> made =
      CreateCamera(options, [&](const std::string& what) { notices.push_back(what); });
  ASSERT_TRUE(made) << made.Reason();
  std::unique_ptr<CameraLine> replay = std::move(made).Value();
  replay->ReceiverSettings(c.receiverBaud, 0x03);

  // The machine's loop: each character sent at its time, the replay run
  // event by event up to it, as the board does.
  std::vector<WireChar> arrivals;
  const auto runTo = [&](Nanos until) {
    for (Nanos next = replay->NextEvent(); next <= until && !replay->Failure(); next = replay->NextEvent())
      replay->Advance(next, arrivals);
  };
  for (const Sent& s : c.sent) {
    runTo(s.startNs);
    WireChar w;
    w.value = s.value;
    w.baud = s.baud;
    w.endNs = s.startNs + wire::CharacterTime(s.baud, 0x03);
    replay->Transmit(w);
  }
  runTo(100 * kSecond);

  std::vector<Got> got;
  for (const WireChar& a : arrivals) {
    EXPECT_EQ(a.format, 0x03);
    got.push_back({a.endNs, a.value, a.baud, a.framingError});
  }
  EXPECT_EQ(got, c.got);
  // Nothing is left to send.
  if (c.failure.empty()) {
    EXPECT_EQ(replay->NextEvent(), wire::kNever);
  }
  const std::vector<std::string> expected =
      c.notice.empty() ? std::vector<std::string>{} : std::vector<std::string>{Replace(c.notice, "FILE", path)};
  EXPECT_EQ(notices, expected);
  if (c.failure.empty()) {
    EXPECT_EQ(replay->Failure(), nullptr) << replay->Failure();
  } else {
    ASSERT_NE(replay->Failure(), nullptr);
    EXPECT_EQ(replay->Failure(), Replace(c.failure, "FILE", path));
  }
}

INSTANTIATE_TEST_SUITE_P(Replay, ReplayTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// A framing error replayed at another speed arrives, through the UART's
// garbling, as the byte traced.
TEST(ReplayTest, UngarbledValueGarblesBackToTheTracedByte) {
  for (uint32_t baud : {9600u, 19200u, 38400u, 57600u, 115200u})
    for (int v = 0; v < 256; ++v) {
      WireChar c;
      c.value = wire::UngarbledValue(static_cast<uint8_t>(v), baud);
      c.baud = baud;
      const WireChar g = wire::Garble(c);
      ASSERT_EQ(g.value, v) << baud;
      ASSERT_TRUE(g.framingError);
    }
}

// With log=, the program leaving the trace is one line of the log, in its
// own format, and nothing goes to the notice.
TEST(ReplayTest, DivergenceGoesToTheLogWhenOneIsKept) {
  const std::string path = Card().logs + "/divergence.trace";
  TestCard::Write(path, {'7', ' ', '>', ' ', '0', '0', ' ', '1', '9', '2', '0', '0', '\n'});
  CameraOptions options;
  const host::Result<> parsed = ParseCameraOptions("replay=" + path + ",log=" + LogPath(), &options);
  ASSERT_TRUE(parsed) << parsed.Reason();
  bool told = false;
  host::Result<std::unique_ptr<CameraLine>> replay = CreateCamera(options, [&](const std::string&) { told = true; });
  ASSERT_TRUE(replay) << replay.Reason();
  replay.Value()->Transmit(WireChar{.value = 0x06, .endNs = 3 * kMs, .baud = 19200});
  EXPECT_FALSE(told);
  EXPECT_EQ(ReadText(LogPath()), std::to_string((3 * kMs - CharTime(19200)) / kUs) +
                                     " note: the program sent 06 at 19200 baud where " + path +
                                     " line 1 has 00 at 19200 baud: the replay answers nothing more\n");
}

TEST(ReplayTest, OptionsBesideReplay) {
  CameraOptions o;
  host::Result<> parsed = ParseCameraOptions("log=a.log,replay=t.trace", &o);
  ASSERT_TRUE(parsed) << parsed.Reason();
  EXPECT_EQ(o.replay, "t.trace");
  EXPECT_EQ(o.log, "a.log");
  parsed = ParseCameraOptions("replay=t.trace,device=/dev/ttyS1", &o, OptionSet::kTool);
  ASSERT_TRUE(parsed) << parsed.Reason();
  EXPECT_EQ(o.device, "/dev/ttyS1");

  for (const char* option : {"card=/photos", "packet=100", "latency=5", "fault=deaf", "noise=0", "seed=2"}) {
    SCOPED_TRACE(option);
    parsed = ParseCameraOptions(std::string(option) + ",replay=t.trace", &o);
    EXPECT_FALSE(parsed);
    EXPECT_EQ(parsed.Reason(), std::string("camera option '") + option +
                                   "' means nothing beside replay=t.trace: a replay answers as the traced camera did "
                                   "(only log= goes with it)");
    parsed = ParseCameraOptions(std::string("replay=t.trace,") + option, &o, OptionSet::kTool);
    EXPECT_FALSE(parsed);
    EXPECT_NE(parsed.Reason().find("(only log= and device= go with it)"), std::string::npos) << parsed.Reason();
  }
  parsed = ParseCameraOptions("replay=", &o);
  EXPECT_FALSE(parsed);
  EXPECT_EQ(parsed.Reason(), "camera option 'replay=' has no value");
}

TEST(ReplayTest, ATraceThatCannotBeReadIsRefusedAtTheStart) {
  for (const std::string& path : {Card().logs + "/no such trace", Card().logs}) {
    CameraOptions options;
    options.replay = path;
    const host::Result<std::unique_ptr<CameraLine>> replay = CreateCamera(options, nullptr);
    ASSERT_FALSE(replay);
    EXPECT_EQ(replay.Error(), path == Card().logs ? EISDIR : ENOENT);
    EXPECT_EQ(replay.Reason(),
              "cannot read " + path + ": " + (path == Card().logs ? "Is a directory" : "No such file or directory"));
  }
}

}  // namespace
}  // namespace camsim::camera_test
