// What the tests of the programs in real time share: camsim serving a pty
// that the program opens as its first serial port, and the checks of a
// download's pictures and of its line's speed and timing.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/end_to_end.h"
#include "tests/support/programs.h"
#include "tests/support/run_program.h"
#include "tests/support/terminal.h"
#include "tests/support/trace.h"

namespace realtime_test {

using namespace testing_support;

class Realtime : public EndToEnd {
 protected:
  std::map<std::string, std::string> Env(const std::string& device) const {
    return {{"PICPULL_COM1", device}, {"PICPULL_TRACE", TracePath()}};
  }

  // Starts picpull115 in the work folder against camsim, with pty as its
  // controlling terminal, as a shell in that terminal would.
  bool StartOnTerminal(Child* program, const Pty& pty) {
    Child::Options o;
    o.dir = work_;
    o.env = Env(camsim_.path);
    o.terminal = pty.slave;
    o.terminalMaster = pty.master;
    return program->Start(kPicpull115, {}, o);
  }

  RunResult Run(const std::string& program, const std::vector<std::string>& args, const std::string& device) {
    RunOptions o;
    o.dir = work_;
    o.env = Env(device);
    o.timeoutSeconds = 60;
    return RunProgram(program, args, o);
  }

  // A run stores every picture of the card, and its line moved to the
  // program's target speed after the switch: 26 bytes go out at the
  // power-on speed (two wake bytes and two speed requests) and everything
  // after them travels at the target speed, both ways. The trace shows the
  // UART's speed; that the pty followed it shows in the pictures: camsim
  // stamps what it reads with the pty's speed and garbles what the
  // program's end is not set for, so a pty left at another speed than the
  // camera's would have spoilt them.
  void ExpectDownloadAt(const std::string& program, long baud) {
    const RunResult r = Run(program, {}, camsim_.path);
    EXPECT_EQ(r.out, RangeOut()) << program;
    EXPECT_EQ(r.err, RangeErr()) << program;
    EXPECT_EQ(r.status, 0) << program;
    ExpectEveryPicture();

    int before = 0, sentAfter = 0, receivedAfter = 0;
    bool switched = false;
    for (const TraceChar& c : TraceChars()) {
      if (!switched && c.baud == 19200) {
        before += c.dir == '>';
        continue;
      }
      switched = true;
      EXPECT_EQ(c.baud, baud) << program << ": at " << c.us << " us";
      (c.dir == '>' ? sentAfter : receivedAfter)++;
    }
    EXPECT_EQ(before, 26) << program;
    EXPECT_GT(sentAfter, 0) << program;
    EXPECT_GT(receivedAfter, 1000) << program;
    ExpectAnswersPlacedAfterTheirQuestions(program, baud);
  }

  // At the target speed, each character from the camera is placed in the
  // trace at least one character time after the one before it and after
  // the end of the last character sent, however the host handed it over.
  void ExpectAnswersPlacedAfterTheirQuestions(const std::string& program, long baud) {
    const int64_t characterUs = 10'000'000 / baud;  // 8N1, rounded down
    int64_t sentEnd = -1, receivedEnd = -1;
    for (const TraceChar& c : TraceChars()) {
      if (c.baud != static_cast<uint32_t>(baud)) {
        sentEnd = receivedEnd = -1;
        continue;
      }
      if (c.dir == '>') {
        sentEnd = c.us + characterUs;  // the trace has where a sent character begins
        continue;
      }
      // A microsecond for each rounding.
      if (sentEnd >= 0) {
        EXPECT_GE(c.us, sentEnd + characterUs - 2) << program << ": at " << c.us << " us";
      }
      if (receivedEnd >= 0) {
        EXPECT_GE(c.us, receivedEnd + characterUs - 1) << program << ": at " << c.us << " us";
      }
      receivedEnd = c.us;
    }
  }

  Camsim camsim_;
};

}  // namespace realtime_test
