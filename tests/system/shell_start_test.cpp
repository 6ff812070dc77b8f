// The programs as shells, scripts and cron start them: with standard
// descriptors closed, a standard input that is no terminal, variables set
// but empty.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/expected_output.h"
#include "tests/support/programs.h"
#include "tests/support/run_program.h"
#include "tests/support/trace.h"
#include "tests/system/shell_fixture.h"

namespace shell_test {
namespace {

// Every line of a trace is a character on the wire, and nothing else got
// into it.
void ExpectOnlyTraceLines(const std::string& path) {
  const Trace trace = ReadTrace(path);
  EXPECT_TRUE(trace.malformed.empty()) << path << ": " << trace.malformed.front();
  EXPECT_FALSE(trace.unterminated) << path;
  EXPECT_GT(trace.chars.size(), 1000u) << path;
}

// -- Descriptors ----------------------------------------------------------

// A closed standard descriptor is the first one the next open returns: the
// trace, a picture's temporary file or the device would become the
// program's standard output or input.
TEST_F(Shell, ClosedStandardDescriptors) {
  struct Case {
    std::string name;
    std::string redirections;
    bool outSeen, errSeen;
  };
  const std::vector<Case> cases = {
      {"in", "<&-", true, true},
      {"out", ">&-", false, true},
      {"err", "2>&-", true, false},
      {"out_and_err", ">&- 2>&-", false, false},
      {"all", "<&- >&- 2>&-", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = Work(c.name);
    RunOptions o;
    o.dir = work;
    o.env = Env(kPicpull57);
    o.env["PICPULL_TRACE"] = work + ".trace";
    const RunResult r = RunProgram("/bin/sh", {"-c", "exec \"$PICPULL\" " + c.redirections}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.outSeen ? RangeOut() : "");
    EXPECT_EQ(r.err, c.errSeen ? RangeErr() : "");
    ExpectPicturesIn(work, {1, 2, 3});
    ExpectOnlyTraceLines(work + ".trace");
  }
}

// -- The standard input ----------------------------------------------------

// A standard input that is no terminal is the caller's: the list a loop
// reads, a file of bytes. The program reads nothing of it, not even a
// Ctrl-C or a Ctrl-Z.
TEST_F(Shell, AStandardInputThatIsNoTerminalIsNeverRead) {
  struct Case {
    std::string name;
    std::string script;
    std::string out;  // the script's standard output; "": the program's, storing the card
    std::vector<int> stored;
  };
  const std::vector<Case> cases = {
      {"list_read_in_a_loop",
       "printf 'camera\\ncamera\\ncamera\\n' | while read d; do "
       "PICPULL_COM1=$d \"$PICPULL\" -t 1 >/dev/null 2>&1; echo \"run $?\"; done",
       "run 0\nrun 0\nrun 0\n", {1}},
      {"ctrl_c_and_ctrl_z_in_a_pipe", "printf '\\003\\032\\003\\032' | \"$PICPULL\"", "", {1, 2, 3}},
      {"ctrl_z_in_a_file", "printf '\\032\\032' >../keys; exec \"$PICPULL\" <../keys", "", {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = Work(c.name);
    RunOptions o;
    o.dir = work;
    o.env = Env(kPicpull57);
    const RunResult r = RunProgram("/bin/sh", {"-c", c.script}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.out.empty()) {
      EXPECT_EQ(r.out, RangeOut());
      EXPECT_EQ(r.err, RangeErr());
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    ExpectPicturesIn(work, c.stored);
  }
}

// -- The environment --------------------------------------------------------

// Set but empty, a variable counts as unset; only PICPULL_COM1 refuses an
// empty value (cli_test), since unset it names the host's own serial port.
TEST_F(Shell, EmptyVariableMeansUnset) {
  for (const std::string variable : {"PICPULL_CAMERA", "PICPULL_CLOCK", "PICPULL_TRACE", "PICPULL_KEYS",
                                     "PICPULL_COM1_BASE"}) {
    SCOPED_TRACE(variable);
    RunOptions o;
    o.env = Env(kPicpull57);
    // Without camera options the sample card is served, which is slow to
    // make: only its count is asked for.
    const bool camera = variable == "PICPULL_CAMERA";
    const std::vector<std::string> args = camera ? std::vector<std::string>{"-f", "1", "-t", "0"}
                                                 : std::vector<std::string>{"-t", "1"};
    o.env[variable] = "";
    o.dir = Work(variable);
    const RunResult empty = RunProgram(kPicpull57, args, o);
    o.env.erase(variable);
    o.dir = Work(variable + "_unset");
    const RunResult unset = RunProgram(kPicpull57, args, o);
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, unset.out);
    EXPECT_EQ(empty.err, unset.err);
    if (camera) {
      EXPECT_EQ(empty.out.find(Format("This Camedia has %ld pages \n", static_cast<long>(pictures_.size()))),
                std::string::npos)
          << "the sample card, not the test's";
    } else {
      ExpectPicturesIn(root_ + "/" + variable, {1});
    }
  }
}

}  // namespace
}  // namespace shell_test
