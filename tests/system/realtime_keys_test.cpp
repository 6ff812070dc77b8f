// What a user does to a run in real time: Ctrl-C and Ctrl-Z typed on the
// program's controlling terminal, and signals at any moment of it.
#include <gtest/gtest.h>

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "tests/support/expected_output.h"
#include "tests/system/realtime_fixture.h"

namespace realtime_test {
namespace {

TEST_F(Realtime, KeysTypedOnTheProgramsTerminal) {
  MakeCard({12000});  // about two seconds at 57600 baud, long enough to type into
  struct Case {
    char key;
    int status;
    std::string said;  // on the terminal
  };
  const std::vector<Case> cases = {
      {0x03, 2, ""},  // Ctrl-C: SIGINT from the terminal
      {0x1A, 3, "Abnormal program termination\r\n"},  // Ctrl-Z: a key, the suspend character is off
      {'x', 0, "-> " + std::string(8, ' ') + "pic00001.jpg"},  // any other key is read and ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.key));
    EmptyWork();
    Pty pty;
    ASSERT_TRUE(pty.Opened());
    ASSERT_TRUE(pty.before.c_lflag & ICANON);

    Child program;
    Child::Options o;
    o.dir = work_;
    o.env = {{"PICPULL_COM1", "camera"}, {"PICPULL_CLOCK", "real"}, {"PICPULL_CAMERA", "card=" + card_}};
    o.terminal = pty.slave;
    o.terminalMaster = pty.master;
    ASSERT_TRUE(program.Start(kPicpull57, {}, o));
    // The first dots: the transfer is under way.
    ASSERT_TRUE(program.Await([&] { return program.out.find('.') != std::string::npos; }, 30000)) << program.out;

    // The program's keyboard: no line editing, no echo, Ctrl-Z a plain key.
    const struct termios during = pty.Settings();
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_TRUE(during.c_lflag & ISIG);
    EXPECT_EQ(during.c_cc[VSUSP], _POSIX_VDISABLE);

    ASSERT_EQ(write(pty.master, &c.key, 1), 1);
    EXPECT_EQ(program.Wait(30000), c.status);
    EXPECT_NE(program.out.find(c.said), std::string::npos) << program.out;
    // The picture is stored whole or not at all.
    if (c.status == 0) {
      EXPECT_EQ(Names(work_), std::vector<std::string>{PicName(1)});
      EXPECT_EQ(ReadFile(work_ + "/" + PicName(1)), pictures_[0]);
    } else {
      EXPECT_EQ(Names(work_), std::vector<std::string>{});
    }

    // The terminal is as it was.
    ExpectSameSettings(pty.Settings(), pty.before, "terminal");
  }
}

// Signals at any moment of a run.
TEST_F(Realtime, SignalsAtAnyMomentLeaveEverythingAsItWas) {
  MakeCard({3000, 12000, 3000});  // about three seconds at 115200 baud
  ASSERT_TRUE(camsim_.Start({"card=" + card_}));
  const struct termios deviceBefore = SettingsOf(camsim_.path);
  uint32_t seed = 20261220;  // fixed, so that a failure can be run again
  for (int run = 0; run < 8; ++run) {
    const int sig = run % 2 ? SIGTERM : SIGINT;
    seed = seed * 1103515245u + 12345u;
    const int delayMs = static_cast<int>((seed >> 8) % 4000);
    SCOPED_TRACE(std::string(sig == SIGINT ? "SIGINT" : "SIGTERM") + " after " + std::to_string(delayMs) + " ms");
    EmptyWork();
    Pty pty;
    ASSERT_TRUE(pty.Opened());

    Child program;
    ASSERT_TRUE(StartOnTerminal(&program, pty));
    program.Await([] { return false; }, delayMs);
    program.Signal(sig);
    const int status = program.Wait(30000);
    // SIGINT ends the run with status 2 once the port is open (before,
    // the host's default ends it); SIGTERM ends it as the signal does.
    // A run may also have finished before the signal came.
    const std::vector<int> allowed = sig == SIGINT ? std::vector<int>{0, 2, 128 + SIGINT}
                                                   : std::vector<int>{0, 128 + SIGTERM};
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), status), allowed.end()) << status << "\n" << program.out;

    // Whatever is stored is whole; nothing half-written is left.
    ExpectOnlyWholePictures(work_);
    if (status == 0) ExpectEveryPicture();

    // The program's terminal and its serial device are as they were.
    ExpectSameSettings(pty.Settings(), pty.before, "terminal");
    ExpectSameSettings(SettingsOf(camsim_.path), deviceBefore, "device");
    pty.Close();
    // A run stopped in the middle leaves the camera at the target speed;
    // the next run's first wake byte, at 19200 baud, is a break to it that
    // puts it back at its power-on speed.
  }
  EXPECT_EQ(camsim_.Stop(), 0);
}

}  // namespace
}  // namespace realtime_test
