// A download replayed from its line trace, as a user replays one: in real
// time, the program on its first serial port against `camsim replay=TRACE`
// on a pty; a trace of character lines only, as older programs wrote it;
// and the camera inside the program told of a trace the program leaves, or
// that is not one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/end_to_end.h"
#include "tests/support/programs.h"
#include "tests/support/run_program.h"
#include "tests/support/trace.h"

using namespace testing_support;

namespace {

class Replay : public EndToEnd {
 protected:
  // A download of the card on the virtual clock, traced to path.
  RunResult TraceADownload(const std::string& dir, const std::string& path) {
    RunOptions o;
    o.dir = dir;
    o.env = {{"PICPULL_COM1", "camera"}, {"PICPULL_CAMERA", "card=" + card_}, {"PICPULL_TRACE", path}};
    return RunProgram(kPicpull115, {}, o);
  }
};

// The trace's answers follow the program's bytes in real time, within the
// program's own tolerance of timing: the same pictures and status, and
// camsim has nothing to say.
TEST_F(Replay, AVirtualDownloadReplayedInRealTimeOnAPty) {
  MakeCard({2048, 2049, 3000});
  const std::string traced = Work("traced");
  const std::string trace = root_ + "/virtual.trace";
  const RunResult first = TraceADownload(traced, trace);
  ASSERT_EQ(first.status, 0) << first.err;
  ExpectPicturesIn(traced, AllPictures());

  Camsim camsim;
  ASSERT_TRUE(camsim.Start({"replay=" + trace}));
  RunOptions o;
  o.dir = work_;
  o.env = {{"PICPULL_COM1", camsim.path}, {"PICPULL_CLOCK", "real"}, {"PICPULL_TRACE", TracePath()}};
  o.timeoutSeconds = 60;
  const RunResult r = RunProgram(kPicpull115, {}, o);
  EXPECT_EQ(r.status, first.status) << r.err;
  EXPECT_EQ(r.out, first.out);
  EXPECT_EQ(r.err, first.err);
  ExpectEveryPicture();
  // The same characters went each way, if not at the same microseconds.
  std::vector<TraceChar> before = ReadTrace(trace).chars, after = TraceChars();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    ASSERT_EQ(after[i].dir, before[i].dir) << i;
    ASSERT_EQ(after[i].value, before[i].value) << i;
    ASSERT_EQ(after[i].baud, before[i].baud) << i;
  }
  EXPECT_EQ(camsim.Stop(), 0);
  EXPECT_EQ(camsim.child.err, "");
}

// A trace of character lines only, as older programs wrote them, replays
// the same: its events are passed over either way.
TEST_F(Replay, ATraceWithoutEventsReplaysTheSame) {
  MakeCard({2048, 2049, 3000});
  const std::string traced = Work("traced");
  const std::string trace = root_ + "/virtual.trace";
  const RunResult first = TraceADownload(traced, trace);
  ASSERT_EQ(first.status, 0) << first.err;
  std::string characters;
  {
    const std::string text = ReadFile(trace);
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      const std::string line = text.substr(at, end - at + 1);
      if (!IsTraceEvent(line.substr(0, line.size() - 1))) characters += line;
    }
  }
  ASSERT_LT(characters.size(), ReadFile(trace).size());
  const std::string old = root_ + "/characters.trace";
  WriteFile(old, characters);

  RunOptions o;
  o.dir = work_;
  o.env = {{"PICPULL_COM1", "camera"}, {"PICPULL_CAMERA", "replay=" + old}, {"PICPULL_TRACE", TracePath()}};
  const RunResult r = RunProgram(kPicpull115, {}, o);
  EXPECT_EQ(r.status, first.status);
  EXPECT_EQ(r.out, first.out);
  EXPECT_EQ(r.err, first.err);
  ExpectEveryPicture();
  EXPECT_TRUE(ReadFile(TracePath()) == ReadFile(trace)) << "the replay's trace differs from the one traced";
}

// The camera inside the program: a program that leaves the trace is told
// so on its standard error, on a line of its own, and ends by its own
// bounds; a line that is not a trace line ends it with status 1.
TEST_F(Replay, TheCameraInsideTheProgramSaysWhereTheReplayStopped) {
  MakeCard({2048, 2049, 3000});
  const std::string trace = root_ + "/virtual.trace";
  ASSERT_EQ(TraceADownload(Work("traced"), trace).status, 0);
  // The trace's first few lines, with the program's fourth byte changed.
  std::vector<std::string> lines;
  {
    const std::string text = ReadFile(trace);
    size_t at = 0;
    for (int i = 0; i < 40; ++i) {
      const size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
  }
  int sent = 0;
  size_t changed = 0;
  for (size_t i = 0; i < lines.size() && !changed; ++i)
    if (lines[i].find(" > ") != std::string::npos && ++sent == 4) changed = i;
  ASSERT_GT(changed, 0u);
  const std::string original = lines[changed];
  const size_t hex = original.find(" > ") + 3;
  const std::string expected = original.substr(hex, 2);
  const std::string other = expected == "77" ? "78" : "77";
  const std::string baud = original.substr(hex + 3);
  lines[changed] = original.substr(0, hex) + other + original.substr(hex + 2);

  struct Case {
    std::string name;
    std::string trace;  // the lines of the trace
    std::string says;   // the standard error holds this
    int status;
  };
  std::string diverging, malformed;
  for (size_t i = 0; i < lines.size(); ++i) {
    diverging += lines[i] + "\n";
    malformed += (i == changed ? std::string("not a trace line") : lines[i]) + "\n";
  }
  const std::string path = root_ + "/replayed.trace";
  const std::vector<Case> cases = {
      {"Divergence", diverging,
       "\nPICPULL_CAMERA: the program sent " + expected + " at " + baud + " baud where " + path + " line " +
           std::to_string(changed + 1) + " has " + other + " at " + baud + " baud: the replay answers nothing more\n",
       1},
      {"Malformed", malformed, "camera replay: " + path + " line " + std::to_string(changed + 1) +
                                   " is not a trace line\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.trace);
    RunOptions o;
    o.dir = Work(c.name);
    o.env = {{"PICPULL_COM1", "camera"}, {"PICPULL_CAMERA", "replay=" + path}};
    const RunResult r = RunProgram(kPicpull115, {}, o);
    EXPECT_EQ(r.status, c.status);
    // On a line of its own.
    const size_t at = r.err.find(c.says);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_TRUE(at == 0 || r.err[at - 1] == '\n' || c.says[0] == '\n') << r.err;
    EXPECT_EQ(Names(o.dir), std::vector<std::string>{});
  }
}

}  // namespace
