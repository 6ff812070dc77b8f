// The console as users meet it: a terminal stopped with Ctrl-S or tcflow,
// or a pipe nobody reads, for longer than the camera waits for an ACK, in
// the middle of a real-time download from camsim over a pty; a signal while the console is
// stopped; and a standard output that cannot be written, run through the
// shell.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/end_to_end.h"
#include "tests/support/expected_output.h"
#include "tests/support/programs.h"
#include "tests/support/run_program.h"
#include "tests/support/terminal.h"

using namespace testing_support;

namespace {

// The camera gives up a transfer after this long without an ACK.
constexpr int64_t kCameraPatienceMs = 4000;

// Text as a terminal with its usual output processing shows it.
std::string OnTerminal(const std::string& text) {
  std::string shown;
  for (char c : text) {
    if (c == '\n') shown += '\r';
    shown += c;
  }
  return shown;
}

// Reads fd until its end.
std::string ReadToEnd(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}


class Console : public EndToEnd {
 protected:
  std::vector<std::string> PictureNames() const {
    std::vector<std::string> names;
    for (int n : AllPictures()) names.push_back(PicName(n));
    return names;
  }
};

// -- A console that takes nothing for longer than the camera waits ---------

enum class Stall { kCtrlS, kTcflow, kFullPipe };

struct StallCase {
  const char* name;
  Stall stall;
};

const StallCase kStalls[] = {
    {"CtrlSTypedOnTheTerminal", Stall::kCtrlS},
    {"TerminalStoppedWithTcflow", Stall::kTcflow},
    {"PipeNobodyReads", Stall::kFullPipe},
};

// A first picture that shows the transfer under way, and a second one that
// takes longer at 57600 baud than the camera waits for an ACK.
const std::vector<size_t> kStallCard = {3000, 36000};

// Whether another program could have the serial device at path: the
// program no longer holds its lock (which, unlike its exclusive mode, holds
// for root too).
bool DeviceFree(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}


TEST_F(Console, AStalledConsoleNeverStallsTheLine) {
  MakeCard(kStallCard);
  for (const StallCase& c : kStalls) {
    SCOPED_TRACE(c.name);
    // A camera of its own, at its power-on speed: a run right after
    // another would begin with a retry.
    Camsim camsim;
    ASSERT_TRUE(camsim.Start({"card=" + card_}));
    const struct termios deviceBefore = SettingsOf(camsim.path);
    EmptyWork();
    Child program;
    Child::Options o;
    o.dir = work_;
    o.env = {{"PICPULL_COM1", camsim.path}};
    int pipeEnds[2] = {-1, -1};
    std::string filler;
    std::optional<Pty> pty;  // the program's terminal, unless it writes into the pipe
    if (c.stall == Stall::kFullPipe) {
      // Both streams into a pipe of one page, which takes the program's
      // first lines and ten dots of the first picture, and then nothing:
      // its reader is away until the end.
      ASSERT_EQ(pipe(pipeEnds), 0);
      ASSERT_EQ(fcntl(pipeEnds[1], F_SETPIPE_SZ, 4096), 4096);
      const size_t room = kSwitch.size() + 26 + 10 + 16 + 10;
      filler.assign(4096 - room, 'f');
      ASSERT_EQ(write(pipeEnds[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
      o.output = pipeEnds[1];
    } else {
      pty.emplace();
      ASSERT_TRUE(pty->Opened());
      ASSERT_TRUE(pty->before.c_iflag & IXON);
      o.terminal = pty->slave;
      o.terminalMaster = pty->master;
    }
    ASSERT_TRUE(program.Start(kPicpull57, {}, o));
    if (pipeEnds[1] >= 0) close(pipeEnds[1]);

    if (c.stall != Stall::kFullPipe) {
      // The first dots: the transfer is under way. Then the terminal stops.
      ASSERT_TRUE(program.Await([&] { return program.out.find('.') != std::string::npos; }, 30000)) << program.out;
      if (c.stall == Stall::kCtrlS) {
        ASSERT_EQ(write(pty->master, "\x13", 1), 1);
      } else {
        ASSERT_EQ(tcflow(pty->slave, TCOOFF), 0);
      }
    }
    const int64_t stopped = NowMs();

    // Every picture is stored while the console takes nothing, and the
    // program is still there, holding the text it could not write, with
    // the serial device restored and let go.
    const auto stored = [&] { return Names(work_) == PictureNames(); };
    ASSERT_TRUE(program.Await(stored, 60000)) << program.out;
    // The fixture, not a speed: the console stayed stopped for longer than
    // the camera would have waited for an ACK.
    EXPECT_GT(NowMs() - stopped, kCameraPatienceMs);
    ExpectEveryPicture();
    EXPECT_TRUE(program.Await([&] { return DeviceFree(camsim.path); }, 20000));
    EXPECT_TRUE(program.Running());
    const struct termios device = SettingsOf(camsim.path);
    ExpectSameSettings(device, deviceBefore, "device");

    // Taken again, the console gets everything, in order, and the run ends
    // as a run that nothing held up.
    std::string text;
    if (c.stall == Stall::kFullPipe) {
      text = ReadToEnd(pipeEnds[0]);
      close(pipeEnds[0]);
      EXPECT_EQ(program.Wait(30000), 0);
      EXPECT_EQ(text, filler + RangeText());
    } else {
      if (c.stall == Stall::kCtrlS) {
        ASSERT_EQ(write(pty->master, "\x11", 1), 1);
      } else {
        ASSERT_EQ(tcflow(pty->slave, TCOON), 0);
      }
      EXPECT_EQ(program.Wait(30000), 0);
      EXPECT_EQ(program.out, OnTerminal(RangeText()));
      ExpectSameSettings(pty->Settings(), pty->before, "terminal");
      pty.reset();
    }
    ExpectEveryPicture();
    EXPECT_EQ(camsim.Stop(), 0);
  }
}

// A signal ends the run at once, with the console still stopped, in the
// middle of a transfer or once every picture is stored and only the text
// is left: the serial device and the terminal are as they were, no
// temporary file is left, and what is stored is whole.
TEST_F(Console, ASignalEndsARunWhoseConsoleIsStopped) {
  MakeCard(kStallCard);
  struct Case {
    int sig;
    bool runOver;  // sent once every picture is stored
  };
  for (const Case& c : {Case{SIGTERM, false}, Case{SIGHUP, false}, Case{SIGTERM, true}, Case{SIGINT, true}}) {
    SCOPED_TRACE(std::to_string(c.sig) + (c.runOver ? " once the run is over" : " in a transfer"));
    EmptyWork();
    // A camera of its own for each case: one that the last case left in
    // the middle of a transfer is not what this test is about.
    Camsim camsim;
    ASSERT_TRUE(camsim.Start({"card=" + card_}));
    const struct termios deviceBefore = SettingsOf(camsim.path);
    Pty pty;
    ASSERT_TRUE(pty.Opened());
    Child program;
    Child::Options o;
    o.dir = work_;
    o.env = {{"PICPULL_COM1", camsim.path}};
    o.terminal = pty.slave;
    o.terminalMaster = pty.master;
    ASSERT_TRUE(program.Start(kPicpull57, {}, o));
    ASSERT_TRUE(program.Await([&] { return program.out.find('.') != std::string::npos; }, 30000)) << program.out;
    // The terminal stopped as the program's own reader does it, not with
    // Ctrl-S, which a signal key would undo.
    ASSERT_EQ(tcflow(pty.slave, TCOOFF), 0);
    if (c.runOver) {
      ASSERT_TRUE(program.Await([&] { return Names(work_) == PictureNames(); }, 60000));
      ExpectEveryPicture();
    } else {
      program.Await([] { return false; }, 1500);  // into the transfer, with text held back
    }
    ASSERT_TRUE(program.Running());
    program.Signal(c.sig);
    // The program's own Ctrl-C handler takes SIGINT while the line is at
    // work, status 2; once it only waits for the console, the host's
    // default does.
    const int status = program.Wait(20000);
    if (c.sig == SIGINT) {
      EXPECT_TRUE(status == 2 || status == 128 + SIGINT) << status;
    } else {
      EXPECT_EQ(status, 128 + c.sig);
    }

    ExpectOnlyWholePictures(work_);
    if (c.runOver) ExpectEveryPicture();
    ExpectSameSettings(pty.Settings(), pty.before, "terminal");
    const struct termios device = SettingsOf(camsim.path);
    ExpectSameSettings(device, deviceBefore, "device");
    pty.Close();
    EXPECT_EQ(camsim.Stop(), 0);
  }
}

// -- A trace onto the console ------------------------------------------------

// A console's text with trace records among it, from `from` on: the records
// in *records, the rest in *rest; returns how many records begin in the
// middle of a line of the rest.
size_t SplitTrace(const std::string& log, size_t from, std::string* records, std::string* rest) {
  static const std::regex record("[0-9]+ ([<>] [0-9a-f]{2} [0-9]+( FE)?|= (line|modem|end) [0-9A-Za-z =.]+)\n");
  const auto start = log.begin() + static_cast<long>(from);
  auto last = start;
  size_t inside = 0;
  for (std::sregex_iterator it(start, log.end(), record), end; it != end; ++it) {
    if ((*it)[0].first != start && (*it)[0].first[-1] != '\n') ++inside;
    rest->append(last, (*it)[0].first);
    *records += it->str();
    last = (*it)[0].second;
  }
  rest->append(last, log.end());
  return inside;
}

// A trace onto the program's own standard output or error: into a log the
// shell appends to, a pipe, a file named both as the trace and as the
// standard error stream. Nothing is truncated, every trace line stands on
// a line of its own among the console's text (held back while the console
// is in the middle of one), the console's text is as it is without a
// trace, and the trace is what it is in a file of its own.
TEST_F(Console, ATraceOntoTheConsoleKeepsItsLinesWhole) {
  MakeCard({1500, 2500, 40000});
  struct Case {
    std::string name;
    std::string script;  // leaves its result in ../log
    std::string before;  // what ../log held before the program
    bool dots;           // the console text has the standard error stream's dots
    bool names;          // and the standard output's lines
  };
  const std::vector<Case> cases = {
      {"appended_log", "echo first >../log; PICPULL_TRACE=/dev/stdout exec \"$0\" >>../log 2>&1", "first\n", true,
       true},
      {"appended_log_without_the_dots",
       "echo first >../log; PICPULL_TRACE=/dev/stdout exec \"$0\" >>../log 2>/dev/null", "first\n", false, true},
      {"standard_error_shared_with_the_output", "PICPULL_TRACE=/dev/stderr exec \"$0\" >../log 2>&1", "", true,
       true},
      {"pipe", "PICPULL_TRACE=/dev/stdout \"$0\" 2>&1 | cat >../log", "", true, true},
      {"standard_error_by_its_name", "echo first >../log; PICPULL_TRACE=../log exec \"$0\" 2>>../log >/dev/null",
       "first\n", true, false},
      {"dev_stderr_into_a_file", "PICPULL_TRACE=/dev/stderr exec \"$0\" 2>../log >/dev/null", "", true,
       false},
  };
  // The same run's trace in a file of its own.
  RunOptions reference;
  reference.dir = Work("reference");
  reference.env = {{"PICPULL_COM1", "camera"}, {"PICPULL_CAMERA", "card=" + card_}, {"PICPULL_TRACE", TracePath()}};
  ASSERT_EQ(RunProgram(kPicpull57, {}, reference).status, 0);
  const std::string trace = ReadFile(TracePath());
  ASSERT_GT(trace.size(), 100000u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmptyWork();
    RunOptions o;
    o.dir = work_;
    o.env = {{"PICPULL_COM1", "camera"}, {"PICPULL_CAMERA", "card=" + card_}};
    const RunResult r = RunProgram("/bin/sh", {"-c", c.script, kPicpull57}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string log = ReadFile(root_ + "/log");
    if (log.substr(0, c.before.size()) != c.before) {
      ADD_FAILURE() << "what was there before is gone: " << log.substr(0, 100);
      continue;
    }
    std::string records, rest;
    const size_t inside = SplitTrace(log, c.before.size(), &records, &rest);
    EXPECT_TRUE(records == trace) << "the trace differs from the one in a file: " << records.size() << " bytes, not "
                                  << trace.size();
    EXPECT_EQ(inside, 0u);
    const std::string console = c.names ? (c.dots ? RangeText() : RangeOut()) : RangeErr();
    EXPECT_EQ(rest, console);
    ExpectEveryPicture();
  }
}

// The hold is bounded: a picture whose trace passes 16 MiB while its line
// is open (1.2 MB makes about 25 MB of trace) has what is held go out where
// the line stands, once for each 16 MiB; the console's text and the trace
// are still whole.
TEST_F(Console, ATraceHeldPastItsBoundGoesOutWhereTheLineStands) {
  MakeCard({1'200'000});
  RunOptions reference;
  reference.dir = Work("reference");
  reference.env = {{"PICPULL_COM1", "camera"}, {"PICPULL_CAMERA", "card=" + card_}, {"PICPULL_TRACE", TracePath()}};
  ASSERT_EQ(RunProgram(kPicpull115, {}, reference).status, 0);
  const std::string trace = ReadFile(TracePath());
  ASSERT_GT(trace.size(), size_t{20} << 20);
  EmptyWork();
  RunOptions o;
  o.dir = work_;
  o.env = {{"PICPULL_COM1", "camera"}, {"PICPULL_CAMERA", "card=" + card_}};
  const RunResult r =
      RunProgram("/bin/sh", {"-c", "PICPULL_TRACE=/dev/stdout exec \"$0\" >>../log 2>&1", kPicpull115}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string records, rest;
  const size_t inside = SplitTrace(ReadFile(root_ + "/log"), 0, &records, &rest);
  EXPECT_TRUE(records == trace) << records.size() << " bytes, not " << trace.size();
  EXPECT_GE(inside, 1u);
  EXPECT_LE(inside, trace.size() >> 24);
  EXPECT_EQ(rest, RangeText());
  ExpectEveryPicture();
}

// -- A standard output that cannot be written --------------------------------

struct WriteFailure {
  const char* name;
  std::string redirect;       // the shell's redirection of the program's standard output
  std::vector<std::string> args;
  std::string camera;         // more camera options
  std::vector<size_t> card;
  int status;
  std::string reason;         // in the message at the end
  std::string before;         // what the standard error stream says just before it
  bool everyPicture;          // the run stores every picture of the card
  std::string keys = "";      // PICPULL_KEYS
};

// The pipe of the broken-pipe cases: its reader is gone before the program
// starts. Given to the shell as this descriptor.
constexpr int kBrokenPipeFd = 9;
const std::string kFullMessage = "No space left on device";
const std::string kPipeMessage = "Broken pipe";

const WriteFailure kWriteFailures[] = {
    {"PicturesToDevFull", ">/dev/full", {}, "", {1500, 2500}, 1, kFullMessage, kDots, true},
    {"ThumbnailsToDevFull", ">/dev/full", {"-T"}, "", {1500, 2500}, 1, kFullMessage, kDots, false},
    // A failure keeps its own status, and the message still comes.
    {"DeafCameraToDevFull", ">/dev/full", {}, "fault=deaf", {1500}, 1, kFullMessage, "Abort\n", false},
    {"CtrlZToDevFull", ">/dev/full", {}, "", {1500, 2500}, 3, kFullMessage, "Abnormal program termination\n", false,
     "300ms:^Z"},
    // An empty picture is stored as any other: only the output fails the run.
    {"PictureOfSizeZeroToDevFull", ">/dev/full", {}, "", {1500, 0}, 1, kFullMessage, kDots + "\n", true},
    // A camera reset in the middle of a picture: the run recovers, and only
    // its standard output fails it.
    {"ResetCameraToDevFull", ">/dev/full", {}, "fault=reset:2.1", {1500, 2500}, 1, kFullMessage, kDots, true},
    // With SIGPIPE ignored, a pipe without a reader is a write error.
    {"BrokenPipeWithSigpipeIgnored", ">&" + std::to_string(kBrokenPipeFd), {}, "", {1500, 2500}, 1, kPipeMessage,
     kDots, true},
};

void PrintTo(const WriteFailure& c, std::ostream* os) { *os << c.name; }

class StandardOutput : public Console, public ::testing::WithParamInterface<WriteFailure> {};

TEST_P(StandardOutput, FailedWritesAreReportedOnceAtTheEnd) {
  const WriteFailure& c = GetParam();
  MakeCard(c.card);
  int broken[2];
  ASSERT_EQ(pipe(broken), 0);
  close(broken[0]);
  ASSERT_EQ(dup2(broken[1], kBrokenPipeFd), kBrokenPipeFd);
  close(broken[1]);
  RunOptions o;
  o.dir = work_;
  o.env = {{"PICPULL_COM1", "camera"}, {"PICPULL_CAMERA", "card=" + card_ + (c.camera.empty() ? "" : "," + c.camera)}};
  if (!c.keys.empty()) o.env["PICPULL_KEYS"] = c.keys;
  std::vector<std::string> args = {"-c", "trap '' PIPE; exec \"$0\" \"$@\" " + c.redirect, kPicpull57};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const RunResult r = RunProgram("/bin/sh", args, o);
  close(kBrokenPipeFd);

  EXPECT_EQ(r.status, c.status);
  const std::string message = "picpull: write error on standard output: " + c.reason + "\n";
  EXPECT_EQ(r.out, "");
  ASSERT_GE(r.err.size(), message.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - message.size()), message) << r.err;
  const std::string rest = r.err.substr(0, r.err.size() - message.size());
  EXPECT_EQ(rest.find("write error"), std::string::npos) << r.err;
  EXPECT_GE(rest.size(), c.before.size());
  EXPECT_EQ(rest.substr(rest.size() - std::min(rest.size(), c.before.size())), c.before) << r.err;

  // Whatever is stored is whole, and nothing half-written is left.
  const std::vector<std::string> names = Names(work_);
  for (const std::string& name : names) {
    ASSERT_TRUE(name.rfind("pic", 0) == 0 || name.rfind("thumb", 0) == 0) << name;
    if (name[0] == 'p') {
      EXPECT_EQ(ReadFile(work_ + "/" + name), pictures_[std::stoi(name.substr(3, 5)) - 1]) << name;
    }
  }
  if (c.everyPicture) ExpectEveryPicture();
}

INSTANTIATE_TEST_SUITE_P(Console, StandardOutput, ::testing::ValuesIn(kWriteFailures),
                         [](const ::testing::TestParamInfo<WriteFailure>& info) { return info.param.name; });

}  // namespace
