// The events of the line trace: the UART's settings and modem lines as the
// program sets them, the break that stops a camera on a serial device, and
// the program's end, each where it happens among the characters, read from
// the trace of a run as a shell starts it.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/end_to_end.h"
#include "tests/support/programs.h"
#include "wire/trace_record.h"

using namespace testing_support;
using wire::TraceRecord;

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
    lines.push_back(text.substr(begin, end - begin));
  return lines;
}

// What a trace says, line by line, and whether it holds to itself: every
// line a trace line, times that never go back, every character the program
// sends at the speed of the last line event.
struct ReadBack {
  std::vector<TraceRecord> records;
  std::vector<std::string> lines;
  std::string problem;
};

ReadBack Read(const std::string& path) {
  ReadBack r;
  const std::string text = ReadFile(path);
  r.lines = Lines(text);
  if (text.empty() || text.back() != '\n') r.problem = "the trace does not end with a line end";
  int64_t last = 0;
  uint32_t lineBaud = 0;
  for (size_t i = 0; i < r.lines.size(); ++i) {
    TraceRecord rec;
    if (!wire::ParseTraceRecord(r.lines[i], &rec)) {
      r.problem = "line " + std::to_string(i + 1) + " is no trace line: " + r.lines[i];
      break;
    }
    if (rec.us < last) r.problem = "line " + std::to_string(i + 1) + " goes back in time";
    last = rec.us;
    if (rec.event == TraceRecord::Event::kLine) lineBaud = rec.baud;
    const bool breakChar = rec.kind == TraceRecord::Kind::kSent && rec.baud == 1200;
    if (rec.kind == TraceRecord::Kind::kSent && !breakChar && rec.baud != lineBaud)
      r.problem = "line " + std::to_string(i + 1) + " is sent at another speed than the line's";
    r.records.push_back(rec);
    r.records.back().text = {};  // points into lines, which may move
  }
  return r;
}

size_t FirstOf(const std::vector<std::string>& lines, const std::string& suffix, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].size() >= suffix.size() && lines[i].compare(lines[i].size() - suffix.size(), suffix.size(), suffix) == 0)
      return i;
  return std::string::npos;
}

// The words of an event line: "line 19200 8N1" from "12 = line 19200 8N1".
std::string Words(const std::string& line) {
  const size_t at = line.find(" = ");
  return at == std::string::npos ? std::string() : line.substr(at + 3);
}

class TraceEvents : public EndToEnd {};

// Runs on the simulated camera: the settings before the first character,
// the switch to the program's speed between the camera's answer to the
// speed request and the next character, and the end as the run ended.
TEST_F(TraceEvents, SettingsAndTheEndStandWhereTheyHappen) {
  MakeCard({1500, 2500, 1200});
  struct Case {
    std::string name;
    std::string program;
    std::string baud;  // the program's speed after the switch; empty: it never switches
    std::vector<std::string> args;
    std::string camera;  // more camera options
    std::string keys;    // PICPULL_KEYS
    int status;
  };
  const std::vector<Case> cases = {
      {"pictures", kPicpull57, "57600", {}, "", "", 0},
      {"thumbnails", kPicpull115, "115200", {"-T"}, "", "", 0},
      {"slow", kPicpull38, "38400", {"-t", "1"}, "", "", 0},
      {"ctrl_c", kPicpull57, "57600", {}, "", "400ms:^C", 2},
      {"ctrl_z", kPicpull57, "57600", {}, "", "400ms:^Z", 3},
      {"count_fails", kPicpull57, "57600", {}, ",fault=reset:count", "", 1},
      {"deaf", kPicpull57, "", {}, ",fault=deaf", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.dir = Work(c.name);
    o.env = {{"PICPULL_COM1", "camera"}, {"PICPULL_CAMERA", "card=" + card_ + c.camera}, {"PICPULL_TRACE", TracePath()}};
    if (!c.keys.empty()) o.env["PICPULL_KEYS"] = c.keys;
    const RunResult r = RunProgram(c.program, c.args, o);
    EXPECT_EQ(r.status, c.status) << r.err;

    const ReadBack t = Read(TracePath());
    ASSERT_EQ(t.problem, "");
    ASSERT_GE(t.lines.size(), 3u);
    EXPECT_EQ(Words(t.lines[0]), "line 19200 8N1");
    EXPECT_EQ(Words(t.lines[1]), "modem dtr=1 rts=1");
    EXPECT_EQ(t.lines[2].find(" > 00 19200"), t.lines[2].size() - 11) << t.lines[2];
    EXPECT_EQ(Words(t.lines.back()), "end exit " + std::to_string(c.status));
    EXPECT_EQ(FirstOf(t.lines, "end exit " + std::to_string(c.status)), t.lines.size() - 1);
    if (c.baud.empty()) continue;
    // The second speed request's last byte, the camera's answer, then the
    // port follows: a line event before any character at the new speed.
    const size_t moved = FirstOf(t.lines, "line " + c.baud + " 8N1");
    ASSERT_NE(moved, std::string::npos);
    size_t answer = moved - 1;
    while (answer > 0 && !Words(t.lines[answer]).empty()) --answer;
    EXPECT_NE(t.lines[answer].find(" < 06 19200"), std::string::npos) << t.lines[answer];
    for (size_t i = 0; i < moved; ++i) EXPECT_EQ(t.lines[i].find(" " + c.baud), std::string::npos) << t.lines[i];
  }
}

// A signal ends the run: the trace's last line says which. On a serial
// device the camera is stopped with a break first, a NUL at 1200 baud.
TEST_F(TraceEvents, ASignalEndsTheTraceAndADeviceGetsItsBreak) {
  MakeCard({60000, 60000, 60000});
  Camsim camsim;
  ASSERT_TRUE(camsim.Start({"card=" + card_}));
  struct Case {
    std::string name;
    std::string com1;
    int sig;
    bool breaks;
  };
  const std::vector<Case> cases = {
      {"device_term", camsim.path, SIGTERM, true},
      {"device_hup", camsim.path, SIGHUP, true},
      {"camera_term", "camera", SIGTERM, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child program;
    Child::Options o;
    o.dir = Work(c.name);
    o.env = {{"PICPULL_COM1", c.com1}, {"PICPULL_CLOCK", "real"}, {"PICPULL_CAMERA", "card=" + card_},
             {"PICPULL_TRACE", TracePath()}};
    ASSERT_TRUE(program.Start(kPicpull115, {}, o));
    ASSERT_TRUE(program.Await([&] { return program.err.find("..") != std::string::npos; }, 30000)) << program.out;
    program.Signal(c.sig);
    EXPECT_EQ(program.Wait(30000), 128 + c.sig);

    const ReadBack t = Read(TracePath());
    ASSERT_EQ(t.problem, "");
    ASSERT_GE(t.lines.size(), 2u);
    EXPECT_EQ(Words(t.lines.back()), "end signal " + std::to_string(c.sig));
    const std::string& before = t.lines[t.lines.size() - 2];
    const bool broke = before.size() > 10 && before.compare(before.size() - 10, 10, " > 00 1200") == 0;
    EXPECT_EQ(broke, c.breaks) << before;
    if (!c.breaks) continue;
    // The break is the only character at 1200 baud.
    EXPECT_EQ(FirstOf(t.lines, " 1200"), t.lines.size() - 2);
  }
  EXPECT_EQ(camsim.Stop(), 0);
}

}  // namespace
