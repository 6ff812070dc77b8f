// camsim's own end of the line, in real time: the speed it reads from the
// terminal, a pty nobody has open, a serial device it is given, and what
// it cannot serve.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/system/realtime_fixture.h"

namespace realtime_test {
namespace {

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

}  // namespace
}  // namespace realtime_test
