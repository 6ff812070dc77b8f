// The programs as a user runs them, before any camera is involved.
#include <gtest/gtest.h>

#include <unistd.h>

#include "tests/support/programs.h"
#include "tests/support/run_program.h"

using namespace testing_support;

namespace {

TEST(Cli, UnsupportedOptionPrintsEachProgramsUsage) {
  const std::vector<std::pair<std::string, std::string>> programs = {
      {kPicpull57, "Usage %s : -s speed -f startpage -t endpage [-T]\n"},
      {kPicpull115, "Usage %s : -f startpage -t endpage [-T]\n"},
      {kPicpull38, "Usage %s : -s speed -f startpage -t endpage [-T]\n"}};
  for (const auto& [program, usage] : programs) {
    RunOptions o;
    o.env["PICPULL_COM1"] = "none";
    const RunResult r = RunProgram(program, {"-x"}, o);
    char line[200];
    snprintf(line, sizeof line, usage.c_str(), program.c_str());
    EXPECT_EQ(r.err, "not supported option -x \n" + std::string(line)) << program;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
}

TEST(Cli, RejectedCommandLineNeverStartsTheMachine) {
  // The line trace is opened with the machine: a rejected command line
  // leaves no trace file because it never reaches the port.
  const std::string dir = MakeTempDir();
  RunOptions o;
  o.dir = dir;
  o.env = {{"PICPULL_COM1", "camera"}, {"PICPULL_TRACE", dir + "/trace"}};
  const RunResult r = RunProgram(kPicpull57, {"-f", "5", "-t", "3"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "start page 4 must be smaller than end page 3\n");
  EXPECT_NE(access((dir + "/trace").c_str(), F_OK), 0);
  RemoveTree(dir);
}

TEST(Cli, NoFirstSerialPort) {
  RunOptions o;
  o.env["PICPULL_COM1"] = "none";
  const RunResult r = RunProgram(kPicpull57, {}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no first serial port"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(Cli, UnknownCameraOptionIsAnError) {
  RunOptions o;
  o.env = {{"PICPULL_COM1", "camera"}, {"PICPULL_CAMERA", "colour=blue"}};
  const RunResult r = RunProgram(kPicpull57, {}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("colour=blue"), std::string::npos) << r.err;
}

}  // namespace

namespace {

TEST(Cli, EmptyPortSettingIsAnErrorNotTheHostsFirstPort) {
  RunOptions o;
  o.env["PICPULL_COM1"] = "";
  const RunResult r = RunProgram(kPicpull57, {}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("PICPULL_COM1 is empty"), std::string::npos) << r.err;
}

}  // namespace

namespace {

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
