// The programs in real time, as a user runs them with the camera on a
// cable: camsim serves a pty, the program opens it as its first serial
// port. Downloads to the byte, the line at the target speed, a camera that
// goes away in the middle of a picture, a device that is not there;
// camsim's own end of the line (the speed it reads from the terminal, a pty
// nobody has open, a serial device it is given); and Ctrl-C and Ctrl-Z
// typed on the program's controlling terminal.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include "tests/support/child_process.h"
#include "tests/support/end_to_end.h"
#include "tests/support/expected_output.h"
#include "tests/support/file_times.h"
#include "tests/support/programs.h"
#include "tests/support/run_program.h"
#include "tests/support/terminal.h"
#include "tests/support/trace.h"

using namespace testing_support;

namespace {

// -- What the programs print (as in the downloads with the virtual clock) --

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

// -- camsim's end of the line ---------------------------------------------

// Waits up to ms for one byte from fd; -1 when none came.
int ReadByte(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  uint8_t b;
  if (poll(&p, 1, ms) != 1 || read(fd, &b, 1) != 1) return -1;
  return b;
}

void SetSpeed(int fd, speed_t speed) {
  struct termios t;
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
}

void Send(int fd, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// CPU time a process has used so far, in clock ticks.
long CpuTicks(pid_t pid) {
  std::istringstream stat(ReadFile("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  // The command name may hold spaces; the fields after it are counted from
  // its closing parenthesis.
  std::getline(stat, field, ')');
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && stat >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

constexpr uint8_t kWake = 0x00;
constexpr uint8_t kNak = 0x15;

TEST_F(Realtime, CamsimTakesTheLineSpeedFromThePty) {
  MakeCard({});
  const std::string log = root_ + "/camera.log";
  // A turnaround long enough to change the speed before the answer comes.
  ASSERT_TRUE(camsim_.Start({"card=" + card_, "latency=500", "log=" + log}));

  int fd = open(camsim_.path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  // camsim left the pty raw at the camera's power-on speed.
  struct termios t;
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);

  Send(fd, {kWake});
  EXPECT_EQ(ReadByte(fd, 3000), kNak);

  // Sent at 57600 to a camera at 19200: the camera cannot frame it.
  SetSpeed(fd, B57600);
  Send(fd, {kWake});
  EXPECT_EQ(ReadByte(fd, 1200), -1);
  EXPECT_NE(ReadFile(log).find("framing error (sent at 57600 baud"), std::string::npos) << ReadFile(log);

  // Sent at 19200, and the pty moved to 57600 while the answer is on its way.
  SetSpeed(fd, B19200);
  Send(fd, {kWake});
  usleep(150'000);
  SetSpeed(fd, B57600);
  const int garbled = ReadByte(fd, 3000);
  EXPECT_NE(garbled, -1);
  EXPECT_NE(garbled, kNak);
  close(fd);

  // Nobody has the pty open: camsim waits without spinning.
  usleep(100'000);
  const long before = CpuTicks(camsim_.child.pid());
  usleep(1'000'000);
  EXPECT_LT(CpuTicks(camsim_.child.pid()) - before, sysconf(_SC_CLK_TCK) / 4);

  // And serves whoever opens it next.
  fd = open(camsim_.path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  SetSpeed(fd, B19200);
  Send(fd, {kWake});
  EXPECT_EQ(ReadByte(fd, 3000), kNak);
  close(fd);

  EXPECT_EQ(camsim_.Stop(), 0);
}

// However the programs before it came and went, whoever opens the pty next
// is served, and meets nothing that was meant for someone before it.
TEST_F(Realtime, CamsimServesWhoeverOpensThePtyNext) {
  MakeCard({});
  struct Case {
    const char* name;
    const char* latency;
    std::function<void(const std::string& path)> before;  // the programs before it
  };
  const auto open = [](const std::string& path) { return ::open(path.c_str(), O_RDWR | O_NOCTTY); };
  const Case cases[] = {
      {"nobody before it", "0", [](const std::string&) {}},
      {"one answered before it", "0",
       [&](const std::string& path) {
         const int fd = open(path);
         ASSERT_GE(fd, 0);
         Send(fd, {kWake});
         EXPECT_EQ(ReadByte(fd, 3000), kNak);
         close(fd);
       }},
      // Both within a moment: camsim may see the pty hung up and opened
      // again at once.
      {"one that opened and closed at once, twice", "0",
       [&](const std::string& path) {
         for (int i = 0; i < 2; ++i) {
           const int fd = open(path);
           ASSERT_GE(fd, 0);
           close(fd);
         }
       }},
      // The next one opens before the last one closes: the pty never
      // hangs up.
      {"one still there when it opens", "0",
       [&](const std::string& path) {
         const int fd = open(path);
         ASSERT_GE(fd, 0);
         const int next = open(path);
         ASSERT_GE(next, 0);
         close(fd);
         close(next);
       }},
      // Its answer is due while nobody has the pty open: it is lost, as on
      // a cable with nothing plugged in, and not left for the next one.
      {"one that left before its answer came", "300",
       [&](const std::string& path) {
         const int fd = open(path);
         ASSERT_GE(fd, 0);
         Send(fd, {kWake});
         close(fd);
         usleep(600'000);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Camsim camsim;
    ASSERT_TRUE(camsim.Start({"card=" + card_, std::string("latency=") + c.latency}));
    c.before(camsim.path);
    const int fd = open(camsim.path);
    ASSERT_GE(fd, 0);
    Send(fd, {kWake});
    EXPECT_EQ(ReadByte(fd, 3000), kNak);
    // One wake byte, one answer.
    EXPECT_EQ(ReadByte(fd, 1000), -1);
    close(fd);
    EXPECT_EQ(camsim.Stop(), 0);
  }
}

TEST_F(Realtime, CamsimOnASerialDevice) {
  MakeCard({});
  // A pty stands in for the serial device; the test is at the far end of
  // the cable, on its master side.
  Pty pty;
  ASSERT_TRUE(pty.Opened());
  pty.CloseSlave();
  const int master = pty.master;

  ASSERT_TRUE(camsim_.child.Start(kCamsim, {"card=" + card_, "device=" + pty.path}, {}));
  auto& out = camsim_.child.out;
  ASSERT_TRUE(camsim_.child.Await([&] { return out.find('\n') != std::string::npos; }, 20000));
  EXPECT_EQ(out, pty.path + "\n");

  // Raw at 19200 (on Linux the master reports the slave's settings).
  struct termios t;
  ASSERT_EQ(tcgetattr(master, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CLOCAL | CREAD), static_cast<tcflag_t>(CS8 | CLOCAL | CREAD));

  Send(master, {kWake});
  EXPECT_EQ(ReadByte(master, 3000), kNak);
  // The speed request for 57600: answered at 19200, then the device follows
  // the camera.
  Send(master, {0x1B, 0x53, 0x06, 0x00, 0x00, 0x11, 0x04, 0x00, 0x00, 0x00, 0x15, 0x00});
  EXPECT_EQ(ReadByte(master, 3000), 0x06);
  const int64_t deadline = NowMs() + 3000;
  while (tcgetattr(master, &t) == 0 && cfgetospeed(&t) != B57600 && NowMs() < deadline) usleep(10'000);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B57600));
  Send(master, {kWake});
  EXPECT_EQ(ReadByte(master, 3000), kNak);

  // Ended, it leaves the device as it found it.
  EXPECT_EQ(camsim_.Stop(), 0);
  ASSERT_EQ(tcgetattr(master, &t), 0);
  ExpectSameSettings(t, pty.before, "device");
}

TEST_F(Realtime, CamsimRejectsWhatItCannotServe) {
  MakeCard({});
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"card=" + card_, "colour=blue"}, "colour=blue"},
      {{"card=" + root_ + "/no-such-folder"}, "no-such-folder"},
      {{"card=" + card_, "device=/dev/nonexistent-tty"}, "/dev/nonexistent-tty"},
  };
  for (const auto& [args, named] : cases) {
    RunOptions o;
    o.timeoutSeconds = 20;
    const RunResult r = RunProgram(kCamsim, args, o);
    EXPECT_EQ(r.status, 1) << named;
    EXPECT_EQ(r.out, "") << named;
    EXPECT_EQ(r.err.rfind("camsim: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
  }
}

// -- Keys typed on the program's terminal -----------------------------------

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

}  // namespace

// -- Signals at any moment of a run ------------------------------------------

namespace {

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
