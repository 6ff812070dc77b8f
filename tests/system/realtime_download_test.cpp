// The programs in real time, as a user runs them with the camera on a
// cable: camsim serves a pty, the program opens it as its first serial
// port. Downloads to the byte, the line at the target speed, a camera that
// goes away in the middle of a picture or still sends to the run before, a
// port left cooked, a card changed under the camera, a device that is not
// there.
#include <gtest/gtest.h>

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/expected_output.h"
#include "tests/support/file_times.h"
#include "tests/system/realtime_fixture.h"

namespace realtime_test {
namespace {

// Two pictures that end on a packet boundary and one byte past it, and one
// of a few KiB: a few seconds at each program's speed.
const std::vector<size_t> kSmallCard = {2048, 2049, 3000};

TEST_F(Realtime, Picpull57ThumbnailsThenPictures) {
  MakeCard(kSmallCard, {100, 2500, 1});
  ASSERT_TRUE(camsim_.Start({"card=" + card_}));
  const RunResult r = Run(kPicpull57, {"-T"}, camsim_.path);
  std::string out = kSwitch + "3 pages \n";
  for (long i = 1; i <= 3; ++i) out += Format("%ld/%ld \n", i, 3) + Stored(ThumbName(i), thumbnails_[i - 1].size());
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, kDots + kDots + kDots);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Names(work_), (std::vector<std::string>{ThumbName(1), ThumbName(2), ThumbName(3)}));
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(ReadFile(work_ + "/" + ThumbName(i)), thumbnails_[i - 1]) << i;

  // A second program on the same camsim, once the first closed the pty. A
  // thumbnail run ends by putting the camera back at its power-on speed; a
  // picture run leaves it at the target speed until its link powers down.
  EmptyWork();
  ExpectDownloadAt(kPicpull57, 57600);
  EXPECT_EQ(camsim_.Stop(), 0);
}

TEST_F(Realtime, Picpull115Pictures) {
  MakeCard(kSmallCard);
  ASSERT_TRUE(camsim_.Start({"card=" + card_}));
  ExpectDownloadAt(kPicpull115, 115200);
  EXPECT_EQ(camsim_.Stop(), 0);
}

TEST_F(Realtime, Picpull38Pictures) {
  MakeCard(kSmallCard);
  // Options in separate arguments count as if joined by commas: with the
  // card= of the second one lost, the sample card would be served.
  ASSERT_TRUE(camsim_.Start({"packet=1000", "card=" + card_}));
  ExpectDownloadAt(kPicpull38, 38400);
  EXPECT_EQ(camsim_.Stop(), 0);
}

// Through an FTDI adapter's receive path (camsim ftdi=L): the camera's
// bytes come in packets of up to 62, the last of each answer only when the
// latency timer runs out, at the driver's default of 16 ms and at the
// chip's longest, 255 ms. The pictures are the card's, as without it.
class RealtimeFtdi : public Realtime, public testing::WithParamInterface<int> {};

TEST_P(RealtimeFtdi, PicturesThroughAnFtdiAdaptersPackets) {
  MakeCard(kSmallCard);
  ASSERT_TRUE(camsim_.Start({"card=" + card_, "ftdi=" + std::to_string(GetParam())}));
  ExpectDownloadAt(kPicpull115, 115200);
  EXPECT_EQ(camsim_.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Latency, RealtimeFtdi, testing::Values(16, 255),
                         [](const testing::TestParamInfo<int>& p) { return "ftdi" + std::to_string(p.param); });

// The camera goes away in the middle of a picture: the run ends at once
// with the reason on a line of its own, after a line end for each
// destination the console left in the middle of a line (the standard
// output's picture line, the standard error stream's dots; one for both
// when they share one), and keeps the pictures stored before.
TEST_F(Realtime, CameraGoneInTheMiddleOfAPicture) {
  MakeCard({3000, 60000});  // the second takes about ten seconds
  struct Case {
    const char* name;
    bool shared;  // both standard streams into one pipe (2>&1)
  };
  const Case cases[] = {{"apart", false}, {"shared", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmptyWork();
    Camsim camsim;
    ASSERT_TRUE(camsim.Start({"card=" + card_}));
    Child program;
    if (c.shared) {
      ASSERT_TRUE(program.Start("/bin/sh", {"-c", "exec \"$0\" 2>&1", kPicpull57}, {work_, Env(camsim.path)}));
    } else {
      ASSERT_TRUE(program.Start(kPicpull57, {}, {work_, Env(camsim.path)}));
    }
    const std::string second = "002 / 002 size = 00060000 ";
    std::string& dotsIn = c.shared ? program.out : program.err;
    // The first picture's 20 dots and the first of the second's.
    const auto dots = [&] {
      const size_t prefix = program.out.find(second);
      return prefix != std::string::npos &&
             std::count(dotsIn.begin() + static_cast<long>(c.shared ? prefix : 0), dotsIn.end(), '.') >
                 (c.shared ? 0 : 20);
    };
    ASSERT_TRUE(program.Await(dots, 30000)) << dotsIn;

    camsim.child.Signal(SIGKILL);
    const int64_t killed = NowMs();
    EXPECT_EQ(program.Wait(30000), 1);
    EXPECT_LT(NowMs() - killed, 5000);  // the hangup is noticed, not waited out
    const std::string gone = "\npicpull: the serial device " + camsim.path + " went away (";
    const size_t at = dotsIn.find(gone);
    ASSERT_NE(at, std::string::npos) << dotsIn;
    EXPECT_EQ(dotsIn.find('\n', at + gone.size()), dotsIn.size() - 1) << "one line, at the end:\n" << dotsIn;
    if (c.shared) {
      const std::string before = kSwitch + "This Camedia has 2 pages \n001 / 002 " +
                                 StoredWithDots(PicName(1), pictures_[0].size()) + second;
      ASSERT_EQ(program.out.substr(0, before.size()), before);
      EXPECT_EQ(program.out.find_first_not_of('.', before.size()), at) << program.out;
      EXPECT_EQ(program.err, "");
    } else {
      EXPECT_EQ(program.out, RangeOut({1}) + second + "\n");
      EXPECT_EQ(program.err.substr(0, kDots.size()), kDots);
      EXPECT_EQ(program.err.find_first_not_of('.', kDots.size()), at) << program.err;
    }
    // The complete picture stays; of the other, no file, no temporary file.
    EXPECT_EQ(Names(work_), std::vector<std::string>{PicName(1)});
    EXPECT_EQ(ReadFile(work_ + "/" + PicName(1)), pictures_[0]);
    camsim.child.Wait(10000);
  }
}

// A program killed in the middle of a long packet, and the next one started
// at once on the same camera: it opens the line while the camera is still
// sending the rest of that packet at the old speed, before its own UART is
// set, and still wakes the camera and stores the whole card.
TEST_F(Realtime, AProgramStartedWhileTheCameraStillSendsToTheOneBefore) {
  MakeCard({3000, 60000});
  // One packet for the second picture: about ten seconds at 57600 baud.
  ASSERT_TRUE(camsim_.Start({"card=" + card_, "packet=65535"}));
  {
    Child first;
    ASSERT_TRUE(first.Start(kPicpull57, {}, {work_, Env(camsim_.path)}));
    const auto stored = [&] { return std::count(first.err.begin(), first.err.end(), '.') >= 20; };
    ASSERT_TRUE(first.Await(stored, 30000)) << first.err;
    first.Await([] { return false; }, 500);  // into the second picture's packet
    first.Signal(SIGKILL);
    first.Wait(10000);
  }
  EmptyWork();
  const RunResult r = Run(kPicpull57, {}, camsim_.path);
  // Its first wake byte, at 19200 baud to a camera at 57600, is a break
  // that resets the camera; the next is answered. How much of the packet
  // the camera was still sending reaches the new program before the break
  // has cut it short depends on the host's timing: with little of it, the
  // first attempt to set the speed goes through; with more, the NAKs its
  // extra wake bytes drew are read as the answers that follow and the
  // program tries again, once or more; or it takes them for the picture
  // count (0x1515) and stops. What must hold either way: the run is not
  // held up, each attempt but the last says "Retry:", and the next program
  // finds the camera as a fresh one.
  if (r.status == 0) {
    const std::string calling = "SetCamediaSpeed calling\n";
    size_t attempts = 0;
    while (r.out.compare(attempts * calling.size(), calling.size(), calling) == 0) ++attempts;
    ASSERT_GE(attempts, 1u) << r.out;
    EXPECT_LE(attempts, 10u) << r.out;
    EXPECT_EQ(r.out.substr((attempts - 1) * calling.size()), RangeOut());
    EXPECT_EQ(Occurrences(r.err, "Retry:"), attempts - 1) << r.err;
    ExpectEveryPicture();
  } else {
    EXPECT_FALSE(r.timedOut) << r.out << r.err;
    EmptyWork();
    const RunResult next = Run(kPicpull57, {}, camsim_.path);
    // A camera left at the target speed first takes a wake byte for a break.
    const std::string range = RangeOut();
    EXPECT_TRUE(next.out == range || next.out == "SetCamediaSpeed calling\n" + range) << next.out;
    EXPECT_EQ(next.status, 0) << next.err;
    ExpectEveryPicture();
  }
  EXPECT_EQ(camsim_.Stop(), 0);
}

// A run interrupted in the middle of a picture, by SIGTERM or by Ctrl-C on
// its terminal, on a port whose own settings are a new terminal's (line
// editing, echo, XON/XOFF), as a serial port's are after boot. The camera
// goes on sending the rest of its packet: put back to those settings with
// the camera still sending, the port would echo it down the line, and an
// XOFF among it would stop the port's output for the next program. The run
// first stops the camera with a break: nothing reaches the camera after
// the run, the port is as it was, and the next program finds the camera
// fresh, answering its first wake-up.
// What the camera rejected that is no echo: a program started while the
// camera is still at 115200 baud from the run before first sends a wake
// byte at 19200 baud, a break that resets the camera, and then, as the
// second attempt of its switch, one at 115200 baud, which the camera back
// at 19200 baud rejects.
size_t Echoes(const std::string& log) {
  return Occurrences(log, "rejected") -
         Occurrences(log, "rejected byte 0x98 with a framing error (sent at 115200 baud, format 0x03; the camera "
                          "runs at 19200 baud");
}

TEST_F(Realtime, AnInterruptedRunLeavesACookedPortQuiet) {
  MakeCard({3000, 60000, 2000});  // in one packet, the second takes five seconds at 115200 baud
  const std::string log = root_ + "/camera.log";
  ASSERT_TRUE(camsim_.Start({"card=" + card_, "packet=65535", "log=" + log}));
  ASSERT_TRUE(MakeCooked(camsim_.path));
  const struct termios cooked = SettingsOf(camsim_.path);
  ASSERT_TRUE(cooked.c_lflag & ECHO);
  struct Case {
    const char* name;
    bool ctrlC;  // typed on the terminal, else SIGTERM
    int status;
  };
  const Case cases[] = {{"SIGTERM", false, 128 + SIGTERM}, {"Ctrl-C", true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmptyWork();
    Pty pty;
    ASSERT_TRUE(pty.Opened());
    Child program;
    ASSERT_TRUE(StartOnTerminal(&program, pty));
    ASSERT_TRUE(program.Await([&] { return program.out.find("002 / 003 size") != std::string::npos; }, 30000))
        << program.out;
    program.Await([] { return false; }, 300);  // into the packet
    const size_t logBefore = ReadFile(log).size();
    if (c.ctrlC) {
      ASSERT_EQ(write(pty.master, "\x03", 1), 1);
    } else {
      program.Signal(SIGTERM);
    }
    EXPECT_EQ(program.Wait(30000), c.status) << program.out;
    pty.Close();
    ExpectOnlyWholePictures(work_, {1});

    ExpectSameSettings(SettingsOf(camsim_.path), cooked, "device");
    usleep(300'000);  // time for an echo to reach the camera's log
    const std::string text = ReadFile(log);
    EXPECT_EQ(Echoes(text), 0u) << text;
    EXPECT_EQ(Occurrences(text.substr(std::min(logBefore, text.size())), "break on the line (a NUL at "), 1u) << text;

    EmptyWork();
    const RunResult next = Run(kPicpull115, {"-t", "1"}, camsim_.path);
    EXPECT_EQ(next.out, RangeOut({1}));
    EXPECT_EQ(next.err, kDots);
    EXPECT_EQ(next.status, 0);
    ExpectPictures({1});
    ExpectSameSettings(SettingsOf(camsim_.path), cooked, "device after the next run");
  }
  EXPECT_EQ(Echoes(ReadFile(log)), 0u) << ReadFile(log);
  EXPECT_EQ(camsim_.Stop(), 0);
}

// A card changed after the camera started, for camsim and for the camera
// inside the program: the changed picture has no size (the program stops
// with "Error reading"), the camera's log says why, the picture stored
// before stays as it was, and nothing of the changed one is written.
TEST_F(Realtime, CardChangedAfterTheCameraStarted) {
  const std::string second = card_ + "/IMG_0002.JPG";
  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  const std::vector<Change> changes = {
      {"removed", [&] { unlink(second.c_str()); }},
      {"cut short", [&] { WriteFile(second, pictures_[1].substr(0, 4000)); }},
      {"grown", [&] { WriteFile(second, pictures_[1] + "and more"); }},
      {"rewritten at its size", [&] { WriteFile(second, Blob(5000, 99)); }},
  };
  for (const Change& change : changes) {
    for (const bool inProgram : {false, true}) {
      SCOPED_TRACE(testing::Message() << change.name << (inProgram ? ", camera in the program" : ", camsim"));
      // For the camera inside the program, the first picture takes a few
      // seconds: time enough to change the card while it runs.
      const size_t first = inProgram ? 20000 : 3000;
      MakeCard({first, 5000, 2000});
      EmptyWork();
      const std::string log = root_ + "/camera.log";
      Child program;
      Camsim camsim;
      if (inProgram) {
        std::map<std::string, std::string> env = Env("camera");
        env["PICPULL_CAMERA"] = "card=" + card_ + ",log=" + log;
        env["PICPULL_CLOCK"] = "real";
        ASSERT_TRUE(program.Start(kPicpull57, {}, {work_, env}));
        // The camera loads its card when the program opens the port, before
        // the speed switch is announced.
        ASSERT_TRUE(program.Await([&] { return program.out.find(kSwitch) != std::string::npos; }, 30000));
        WaitPastFileTimes(second);
        change.apply();
      } else {
        ASSERT_TRUE(camsim.Start({"card=" + card_, "log=" + log}));
        WaitPastFileTimes(second);
        change.apply();
        ASSERT_TRUE(program.Start(kPicpull57, {}, {work_, Env(camsim.path)}));
      }
      EXPECT_EQ(program.Wait(60000), 1);
      if (!inProgram) {
        EXPECT_EQ(camsim.Stop(), 0);
      }
      EXPECT_EQ(program.out, kSwitch + "This Camedia has 3 pages \n001 / 003 " + Stored(PicName(1), first) + "002 / 003 ");
      EXPECT_EQ(program.err, kDots + "Error reading \n");
      EXPECT_EQ(Names(work_), std::vector<std::string>{PicName(1)});
      EXPECT_EQ(ReadFile(work_ + "/" + PicName(1)), pictures_[0]);
      EXPECT_NE(ReadFile(log).find("note: the size of picture 2 refused: " + second), std::string::npos)
          << ReadFile(log);
    }
  }
}

TEST_F(Realtime, MissingDevice) {
  const RunResult r = Run(kPicpull57, {}, "/dev/nonexistent-tty");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string first =
      "picpull: cannot open the serial device /dev/nonexistent-tty: no such device (No such file or directory)\n";
  ASSERT_EQ(r.err.substr(0, first.size()), first);
  // Then the devices there are, whatever this computer has.
  EXPECT_EQ(r.err.substr(first.size(), 9), "picpull: ");
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2);
}

}  // namespace
}  // namespace realtime_test
