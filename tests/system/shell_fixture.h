// What the tests of the programs as shells start them share: the card, a
// run's environment and terminal, and the checks of what it left.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/end_to_end.h"

namespace shell_test {

using namespace testing_support;

// About three seconds at 115200 baud on the real clock, long enough to be
// signalled in the middle of picture 2; the second fills more than one
// piece of the file.
inline const std::vector<size_t> kCard = {3000, 20000, 3000};

inline std::string Quoted(const std::string& s) { return "'" + s + "'"; }

inline int Dots(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '.')); }

// Whether the program gives a file in dir no name until it is whole
// (O_TMPFILE, named through /proc): on Linux, but for the portable build,
// which stores as the hosts without them, under a temporary name.
inline bool UnnamedFilesIn(const std::string& dir) {
#if defined(O_TMPFILE) && !defined(PICPULL_PORTABLE_HOST)
  const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return access("/proc/self/fd", X_OK) == 0;
#else
  (void)dir;
  return false;
#endif
}

class Shell : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    MakeCard(kCard);
  }

  // The environment of a run with the simulated camera; the program is
  // $PICPULL to the script.
  std::map<std::string, std::string> Env(const std::string& program) const {
    return {{"PICPULL", program}, {"PICPULL_COM1", "camera"}, {"PICPULL_CAMERA", "card=" + card_}};
  }

  // Options of a run in work with that environment, on the terminal whose
  // slave and master are given, as a shell in that terminal starts it.
  Child::Options OnTerminal(const std::string& work, const std::string& program, int slave, int master) const {
    Child::Options o;
    o.dir = work;
    o.env = Env(program);
    o.terminal = slave;
    o.terminalMaster = master;
    return o;
  }

  // Runs picpull57 in work as a shell does, with the interrupted-calls
  // library preloaded, logging to log and set up by the one variable
  // INTERRUPTED_CALLS_<setting> = value.
  RunResult RunWithInterruptedCalls(const std::string& work, const std::string& log, const std::string& setting,
                                    const std::string& value) const {
    RunOptions o;
    o.dir = work;
    o.env = Env(kPicpull57);
    o.env["INTERRUPTED_CALLS"] = INTERRUPTED_CALLS_PATH;
    o.env["INTERRUPTED_CALLS_LOG"] = log;
    o.env["INTERRUPTED_CALLS_" + setting] = value;
    // The sanitizers' runtime, if any, comes after the preloaded library.
    const char* asan = getenv("ASAN_OPTIONS");
    o.env["ASAN_OPTIONS"] = (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    return RunProgram("/bin/sh", {"-c", "export LD_PRELOAD=\"$INTERRUPTED_CALLS\"; exec \"$PICPULL\""}, o);
  }
};

}  // namespace shell_test
