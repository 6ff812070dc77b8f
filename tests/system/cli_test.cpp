// The programs as a user runs them, before any camera is involved.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/programs.h"
#include "tests/support/run_program.h"

using namespace testing_support;

namespace {

// The environment is read only once the command line is accepted, in one
// order: PICPULL_COM1, PICPULL_CLOCK, PICPULL_COM1_BASE, PICPULL_KEYS,
// PICPULL_TRACE with the machine, then what PICPULL_COM1 names (the
// simulated camera and its options, or a device) when the program looks up
// the port. Each case has one or two things wrong; only the first is
// reported, and the run ends before the camera or the line trace is made.
TEST(Cli, FirstComplaintWins) {
  const std::string dir = MakeTempDir();
  auto usage = [](const std::string& program, const std::string& options) {
    return "not supported option -x \nUsage " + program + " : " + options + "-f startpage -t endpage [-T]\n";
  };
  const std::string usage57 = usage(kPicpull57, "-s speed ");
  const std::string trace = dir + "/trace";
  const std::string noTrace = dir + "/none/trace";
  const std::string noDevice = dir + "/ttyNone";
  const std::string cameraLog = dir + "/camera.log";
  const std::string emptyPort = "PICPULL_COM1 is empty: name a serial device, camera or none (unset means /dev/ttyS0)\n";
  const std::string noPort =
      "picpull: this PC has no first serial port (COM1); connect the camera there or set PICPULL_COM1\n";
  const std::string traceError = "picpull: cannot write the line trace " + noTrace + ": No such file or directory\n";
  const std::string badCamera =
      "PICPULL_CAMERA: unknown camera option 'colour=blue' (known: card, packet, latency, log, fault, noise, seed, replay)\n";
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string err;  // all of it, or what it begins with when it ends in "..."
    std::string program = kPicpull57;
  };
  const std::vector<Case> cases = {
      // The command line alone: each program's usage, and a page range.
      {{{"PICPULL_COM1", "none"}}, {"-x"}, usage57},
      {{{"PICPULL_COM1", "none"}}, {"-x"}, usage(kPicpull115, ""), kPicpull115},
      {{{"PICPULL_COM1", "none"}}, {"-x"}, usage(kPicpull38, "-s speed "), kPicpull38},
      {{{"PICPULL_COM1", "camera"}, {"PICPULL_TRACE", trace}},
       {"-f", "5", "-t", "3"},
       "start page 4 must be smaller than end page 3\n"},
      // The command line before the environment.
      {{{"PICPULL_COM1", ""}}, {"-x"}, usage57},
      {{{"PICPULL_COM1", "camera"}, {"PICPULL_CLOCK", "fast"}}, {"-x"}, usage57},
      {{{"PICPULL_COM1", "camera"}, {"PICPULL_COM1_BASE", "zz"}}, {"-x"}, usage57},
      {{{"PICPULL_COM1", "camera"}, {"PICPULL_KEYS", "zz"}}, {"-x"}, usage57},
      {{{"PICPULL_COM1", "camera"}, {"PICPULL_TRACE", noTrace}}, {"-x"}, usage57},
      {{{"PICPULL_COM1", "camera"}, {"PICPULL_CAMERA", "colour=blue"}}, {"-x"}, usage57},
      {{{"PICPULL_COM1", noDevice}}, {"-x"}, usage57},
      // The environment, in its order.
      {{{"PICPULL_COM1", ""}}, {}, emptyPort},
      {{{"PICPULL_COM1", ""}, {"PICPULL_CLOCK", "fast"}}, {}, emptyPort},
      {{{"PICPULL_COM1", "camera"}, {"PICPULL_CLOCK", "fast"}, {"PICPULL_COM1_BASE", "zz"}},
       {},
       "PICPULL_CLOCK: 'fast' is neither virtual nor real\n"},
      {{{"PICPULL_COM1", "camera"}, {"PICPULL_COM1_BASE", "zz"}, {"PICPULL_KEYS", "zz"}},
       {},
       "PICPULL_COM1_BASE: 'zz' is not an I/O address\n"},
      {{{"PICPULL_COM1", "camera"}, {"PICPULL_KEYS", "zz"}, {"PICPULL_TRACE", noTrace}},
       {},
       "PICPULL_KEYS: cannot read 'zz' (expected TIME:KEY, e.g. 500ms:^Z)\n"},
      {{{"PICPULL_COM1", "camera"}, {"PICPULL_TRACE", noTrace}, {"PICPULL_CAMERA", "colour=blue"}}, {}, traceError},
      {{{"PICPULL_COM1", "camera"}, {"PICPULL_TRACE", noTrace}, {"PICPULL_CAMERA", "log=" + cameraLog}},
       {},
       traceError},
      {{{"PICPULL_COM1", noDevice}, {"PICPULL_TRACE", noTrace}}, {}, traceError},
      {{{"PICPULL_COM1", "camera"}, {"PICPULL_CAMERA", "colour=blue"}}, {}, badCamera},
      {{{"PICPULL_COM1", noDevice}}, {}, "picpull: cannot open the serial device " + noDevice + ": no such device..."},
      {{{"PICPULL_COM1", "none"}}, {}, noPort},
      {{{"PICPULL_COM1", "none"}, {"PICPULL_CAMERA", "colour=blue"}}, {}, noPort},
  };
  for (const Case& c : cases) {
    RunOptions o;
    o.dir = dir;
    o.env = c.env;
    const RunResult r = RunProgram(c.program, c.args, o);
    std::string what = c.program + " ";
    for (const auto& [name, value] : c.env) what += name + "=" + value + " ";
    for (const std::string& a : c.args) what += a + " ";
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.out, "") << what;
    const size_t n = c.err.size();
    if (n > 3 && c.err.compare(n - 3, 3, "...") == 0) {
      EXPECT_EQ(r.err.substr(0, n - 3), c.err.substr(0, n - 3)) << what;
    } else {
      EXPECT_EQ(r.err, c.err) << what;
    }
    // The camera is made when the port is looked up, and the line trace is
    // opened with the machine: a run that ends before begins neither.
    EXPECT_NE(access(cameraLog.c_str(), F_OK), 0) << what;
    EXPECT_NE(access(trace.c_str(), F_OK), 0) << what;
  }
  RemoveTree(dir);
}

// camsim --version, from a shell, with its standard output as a user may
// leave it: a pipe, closed, or on a full device.
TEST(Cli, CamsimVersion) {
  const std::string version = "camsim " PICPULL_VERSION "\n";
  struct Case {
    std::string command;
    int status;
    std::string out;
    std::string err;  // what the standard error stream begins with
  };
  const std::vector<Case> cases = {
      {"exec \"$0\" --version", 0, version, ""},
      // The version is all it does: the camera is never made, so a card
      // that does not exist is never looked at.
      {"exec \"$0\" card=/nonexistent --version", 0, version, ""},
      // A closed standard output is /dev/null to camsim, as to any careful
      // tool that a cron job starts.
      {"exec \"$0\" --version >&-", 0, "", ""},
      {"exec \"$0\" --version >/dev/full", 1, "", "camsim: cannot write the version: No space left on device"},
  };
  for (const Case& c : cases) {
    const RunResult r = RunProgram("/bin/sh", {"-c", c.command, kCamsim}, {});
    EXPECT_EQ(r.status, c.status) << c.command;
    EXPECT_EQ(r.out, c.out) << c.command;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.command << ": " << r.err;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << c.command;
    }
  }
}

}  // namespace
