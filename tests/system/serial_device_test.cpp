// The host serial device as a line, driven through a pty: raw mode, speed
// and format following the UART, bytes both ways, the pacing of bursts, a
// hangup, the device's own settings put back, and the messages for a device
// that cannot be opened.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "host/serial_device.h"
#include "tests/support/terminal.h"

namespace platform {
// Defined in serial_device.cpp; a pty hides character size and parity.
void SetHostLineSettings(struct termios* t, uint32_t baud, uint8_t format);
}  // namespace platform

using platform::kNever;
using platform::Line;
using platform::Nanos;
using platform::WireChar;
using platform::WireRun;
using testing_support::Pty;

namespace {

bool WaitReadable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 5000) == 1;
}

std::vector<uint8_t> ReadMaster(int master, size_t count) {
  std::vector<uint8_t> got;
  uint8_t buf[256];
  while (got.size() < count && WaitReadable(master)) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  return got;
}

// Runs the line as the machine would until `count` characters reached the
// UART: each run it hands over, character by character, and the device
// read again once the last of them is due.
std::vector<WireChar> Collect(Line& line, size_t count) {
  std::vector<WireChar> got;
  Nanos now = 0;
  while (got.size() < count) {
    if (!WaitReadable(line.WaitHandle())) break;
    std::vector<WireChar> none;
    line.Advance(now, none);
    EXPECT_TRUE(none.empty()) << "a device hands over runs only";
    std::deque<WireRun> runs;
    line.TakeRuns(runs);
    for (const WireRun& run : runs) {
      for (size_t i = 0; i < run.bytes.size(); ++i) got.push_back(run.At(i));
      if (!run.bytes.empty()) now = std::max(now, run.EndOf(run.bytes.size() - 1));
    }
    if (line.Failure()) break;
  }
  return got;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  for (;;) {
    const size_t end = text.find('\n', pos);
    lines.push_back(text.substr(pos, end - pos));
    if (end == std::string::npos) return lines;
    pos = end + 1;
  }
}

class SerialDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(pty_.path.empty()) << "openpty failed"; }

  std::unique_ptr<platform::SerialDevice> Open() {
    std::string error;
    std::unique_ptr<platform::SerialDevice> line = platform::OpenSerialDevice(pty_.path, &error);
    EXPECT_TRUE(line) << error;
    return line;
  }

  Pty pty_;
};

TEST_F(SerialDeviceTest, OpensRawAndFollowsTheUartsSpeedAndFormat) {
  auto line = Open();
  ASSERT_TRUE(line);
  struct termios t = pty_.Settings();
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 0);

  // The machine starts with the divisor latch at 0 (1 baud): the device
  // keeps its speed until the driver sets one.
  const speed_t own = cfgetospeed(&t);
  line->ReceiverSettings(1, 0x00);
  line->ApplySettings();
  t = pty_.Settings();
  EXPECT_EQ(cfgetospeed(&t), own);
  EXPECT_EQ(line->Failure(), nullptr);

  // What a pty keeps of the format: the speed, the stop bits and odd/even.
  line->ReceiverSettings(9600, 0x1F);
  line->ApplySettings();
  t = pty_.Settings();
  EXPECT_EQ(cfgetospeed(&t), B9600);
  EXPECT_EQ(cfgetispeed(&t), B9600);
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
  EXPECT_EQ(t.c_cflag & PARODD, 0u);

  line->ReceiverSettings(19200, 0x0B);
  line->ApplySettings();
  t = pty_.Settings();
  EXPECT_EQ(cfgetospeed(&t), B19200);
  EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
  EXPECT_NE(t.c_cflag & PARODD, 0u);
  EXPECT_EQ(line->Failure(), nullptr);
}

TEST(SerialDeviceSettingsTest, BaudAndLcrFormatMapToTermios) {
  struct Case {
    uint32_t baud;
    uint8_t format;
    speed_t speed;
    tcflag_t size;
    bool twoStop, parity, odd, stick;
  };
  const Case cases[] = {
      {115200, 0x03, B115200, CS8, false, false, false, false},
      {9600, 0x1F, B9600, CS8, true, true, false, false},   // 8E2
      {19200, 0x0A, B19200, CS7, false, true, true, false},  // 7O1
      {4800, 0x05, B4800, CS6, true, false, false, false},
      {2400, 0x00, B2400, CS5, false, false, false, false},
      {57600, 0x3B, B57600, CS8, false, true, false, true},  // stick parity, always 0
      {110, 0x03, B110, CS8, false, false, false, false},    // divisor 1047
      {23040, 0x03, B19200, CS8, false, false, false, false},  // divisor 5: nearest
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.baud << " baud, LCR 0x" << std::hex << int{c.format});
    struct termios t {};
    // Whatever was set before goes, except the bits that are not format.
    t.c_cflag = CS8 | CSTOPB | PARENB | PARODD | CMSPAR | CLOCAL | CREAD;
    platform::SetHostLineSettings(&t, c.baud, c.format);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ(t.c_cflag & CSIZE, c.size);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStop);
    EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parity);
    EXPECT_EQ((t.c_cflag & PARODD) != 0, c.odd);
    EXPECT_EQ((t.c_cflag & CMSPAR) != 0, c.stick);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  }
}

TEST_F(SerialDeviceTest, EveryByteValuePassesUnchangedBothWays) {
  auto line = Open();
  ASSERT_TRUE(line);
  line->ReceiverSettings(115200, 0x03);
  // A pty has no modem lines; that is not an error.
  line->ModemControl(true, true);
  line->ModemControl(false, true);
  ASSERT_EQ(line->Failure(), nullptr);

  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);

  for (uint8_t b : all) line->Transmit(WireChar{b, 0, 115200, 0x03, false});
  ASSERT_EQ(line->Failure(), nullptr);
  EXPECT_EQ(ReadMaster(pty_.master, all.size()), all);

  ASSERT_EQ(write(pty_.master, all.data(), all.size()), 256);
  const std::vector<WireChar> got = Collect(*line, all.size());
  ASSERT_EQ(got.size(), all.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].value, all[i]);
    // Received at the UART's settings, so the UART does not garble it.
    EXPECT_EQ(got[i].baud, platform::kReceiverSettings);
    EXPECT_FALSE(got[i].framingError);
  }
  EXPECT_EQ(line->Failure(), nullptr);
}

// A burst is handed over as one run, its characters one character time
// apart, at the pace of the device's own settings: the UART's speed and
// format once the driver has set them, the speed the device was opened at
// while the UART is still at its reset state (1 baud, 5 bits: seven
// seconds a character), and the host's nearest speed for a rate it does not
// list. The run is received at whatever the UART is set to. What comes
// next follows on from it, and is read only once it is all due.
TEST_F(SerialDeviceTest, ABurstReachesTheUartOneCharacterTimeApart) {
  struct Case {
    const char* name;
    uint32_t baud;  // what the UART is set to
    uint8_t format;
    uint32_t wireBaud;  // what the characters come at; 0: the speed the device was opened at
    uint8_t wireFormat;
  };
  const Case cases[] = {
      {"9600 baud, 8N1", 9600, 0x03, 9600, 0x03},
      {"7 bits, even parity, 2 stop bits", 9600, 0x1E, 9600, 0x1E},
      {"the UART's reset state", 1, 0x00, 0, 0x03},
      {"a rate the host does not list", 115200 / 7, 0x03, 19200, 0x03},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    std::string error;
    std::unique_ptr<platform::SerialDevice> line = platform::OpenSerialDevice(pty.path, &error);
    ASSERT_TRUE(line) << error;
    const struct termios opened = pty.Settings();
    line->ReceiverSettings(c.baud, c.format);
    line->ApplySettings();
    const uint32_t wireBaud = c.wireBaud ? c.wireBaud : platform::BaudOfHostSpeed(cfgetospeed(&opened));
    const Nanos ct = platform::CharacterTime(wireBaud, c.wireFormat);
    ASSERT_EQ(write(pty.master, "abc", 3), 3);
    ASSERT_TRUE(WaitReadable(line->WaitHandle()));

    std::vector<WireChar> got;
    std::deque<WireRun> runs;
    line->Advance(1000, got);
    line->TakeRuns(runs);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(line->NextEvent(), kNever);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(std::string(runs[0].bytes.begin(), runs[0].bytes.end()), "abc");
    EXPECT_EQ(runs[0].firstEnd, 1000);
    EXPECT_EQ(runs[0].interval, ct);
    EXPECT_EQ(runs[0].baud, platform::kReceiverSettings);

    // Until the run's last character is due the device is not read.
    ASSERT_EQ(write(pty.master, "de", 2), 2);
    ASSERT_TRUE(WaitReadable(line->WaitHandle()));
    runs.clear();
    line->Advance(1000 + 2 * ct - 1, got);
    line->TakeRuns(runs);
    EXPECT_TRUE(runs.empty());
    // Then what came follows on without a gap.
    line->Advance(1000 + 2 * ct, got);
    line->TakeRuns(runs);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(std::string(runs[0].bytes.begin(), runs[0].bytes.end()), "de");
    EXPECT_EQ(runs[0].firstEnd, 1000 + 3 * ct);
    // Read when the machine says so, even before the last is due.
    ASSERT_EQ(write(pty.master, "f", 1), 1);
    ASSERT_TRUE(WaitReadable(line->WaitHandle()));
    runs.clear();
    line->ReadNext();
    line->Advance(1000 + 2 * ct + 1, got);
    line->TakeRuns(runs);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].firstEnd, 1000 + 5 * ct);
  }
}

// Whether the pty's slave had its settings set since the last look: with
// EXTPROC on the slave and the master in packet mode, each time they are
// set the master reads a packet of TIOCPKT_IOCTL. Data packets are dropped.
bool SettingsWereSet(int master) {
  bool set = false;
  struct pollfd p = {master, POLLIN, 0};
  while (poll(&p, 1, 0) == 1) {
    uint8_t buf[256];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    if (buf[0] & TIOCPKT_IOCTL) set = true;
  }
  return set;
}

// The driver reprograms the UART for a new speed in steps: LCR cleared (5
// bits at the old speed), the divisor loaded, LCR set to 8N1. The device
// gets none of the steps, only where they end, once the line is used.
TEST_F(SerialDeviceTest, AReprogrammedUartReachesTheDeviceInOneCallWhenTheLineIsUsed) {
  struct termios t = pty_.Settings();
  t.c_lflag |= EXTPROC;
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  ASSERT_EQ(tcsetattr(pty_.slave, TCSANOW, &t), 0);
  int on = 1;
  ASSERT_EQ(ioctl(pty_.master, TIOCPKT, &on), 0);
  auto line = Open();
  ASSERT_TRUE(line);
  line->ReceiverSettings(9600, 0x03);
  line->ApplySettings();
  SettingsWereSet(pty_.master);

  const auto reprogram = [&](uint32_t from, uint32_t to) {
    line->ReceiverSettings(from, 0x00);
    line->ReceiverSettings(to, 0x00);
    line->ReceiverSettings(to, 0x03);
  };
  reprogram(9600, 115200);
  EXPECT_FALSE(SettingsWereSet(pty_.master));
  EXPECT_EQ(cfgetospeed(&(t = pty_.Settings())), B9600);
  // Before a character goes out...
  line->Transmit(WireChar{'x', 0, 115200, 0x03, false});
  EXPECT_TRUE(SettingsWereSet(pty_.master));
  EXPECT_EQ(cfgetospeed(&(t = pty_.Settings())), B115200);
  EXPECT_FALSE(SettingsWereSet(pty_.master));

  // ...or when the machine is about to wait, which calls ApplySettings.
  reprogram(115200, 19200);
  EXPECT_FALSE(SettingsWereSet(pty_.master));
  line->ApplySettings();
  EXPECT_TRUE(SettingsWereSet(pty_.master));
  EXPECT_EQ(cfgetospeed(&(t = pty_.Settings())), B19200);
  // Once there, nothing more to set.
  line->ApplySettings();
  line->Transmit(WireChar{'y', 0, 19200, 0x03, false});
  EXPECT_FALSE(SettingsWereSet(pty_.master));
  EXPECT_EQ(line->Failure(), nullptr);
}

// The camera on the master's side goes on sending, as one does in the
// middle of a picture, for `forMs` or until stopped.
struct SendingCamera {
  SendingCamera(int master, int forMs) : master_(master) {
    thread_ = std::thread([this, forMs] {
      const int64_t end = platform::HostMonotonicNs() + forMs * 1'000'000LL;
      // XOFF and XON among the data, as a picture has them.
      const uint8_t bytes[] = {0x13, 0x41, 0x11, 0x00, 0x13};
      for (size_t i = 0; !stop_ && platform::HostMonotonicNs() < end; ++i) {
        if (write(master_, &bytes[i % sizeof bytes], 1) == 1) lastSent_ = platform::HostMonotonicNs();
        usleep(5000);
      }
      done_ = true;
    });
  }
  ~SendingCamera() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int master_;
  std::atomic<bool> stop_{false}, done_{false};
  std::atomic<int64_t> lastSent_{0};
  std::thread thread_;
};

TEST_F(SerialDeviceTest, AnInterruptedRunBreaksAndEmptiesTheLineBeforeTheSettingsGoBack) {
  const struct termios before = pty_.Settings();
  auto line = Open();
  ASSERT_TRUE(line);
  line->ReceiverSettings(115200, 0x03);
  line->ApplySettings();

  // A camera that stops on the break: here, 150 ms later.
  SendingCamera camera(pty_.master, 150);
  usleep(20'000);
  platform::QuietSerialDevices();
  const int64_t quieted = platform::HostMonotonicNs();
  EXPECT_TRUE(camera.done_);
  // The line stayed quiet for 30 ms before the call returned.
  EXPECT_GE(quieted - camera.lastSent_, 30'000'000);
  camera.Stop();
  // The break: a NUL sent at 1200 baud, between what the camera sent.
  std::vector<uint8_t> got;
  uint8_t buf[256];
  ssize_t n;
  while (WaitReadable(pty_.master) && (n = read(pty_.master, buf, sizeof buf)) > 0) {
    got.insert(got.end(), buf, buf + n);
    struct pollfd p = {pty_.master, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) break;
  }
  EXPECT_EQ(got, std::vector<uint8_t>{0x00});

  // The settings back, and nothing of what came in left: the next program
  // reads nothing, and nothing is echoed back.
  platform::RestoreSerialDevices();
  const struct termios after = pty_.Settings();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
  int waiting = -1;
  ASSERT_EQ(ioctl(pty_.slave, FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 0);
  line.reset();
  struct pollfd p = {pty_.master, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 50), 0);
}

// A device whose far end never stops is given up on after two seconds:
// the run ends all the same.
TEST_F(SerialDeviceTest, QuietingGivesUpOnACameraThatDoesNotStop) {
  auto line = Open();
  ASSERT_TRUE(line);
  line->ReceiverSettings(57600, 0x03);
  line->ApplySettings();
  SendingCamera camera(pty_.master, 20'000);
  platform::QuietSerialDevices();
  EXPECT_FALSE(camera.done_);
  camera.Stop();
  platform::RestoreSerialDevices();
}

// A run that came to its end sends nothing more: no break.
TEST_F(SerialDeviceTest, ARunThatEndsNormallySendsNoBreak) {
  auto line = Open();
  ASSERT_TRUE(line);
  line->ReceiverSettings(115200, 0x03);
  line->ApplySettings();
  platform::RestoreSerialDevices();
  line.reset();
  struct pollfd p = {pty_.master, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 50), 0);
}

TEST(SerialDeviceHangupTest, ADeviceThatHangsUpIsAFailureAndNothingToWaitOn) {
  // Noticed by the next read, and by the next write.
  for (const bool byWrite : {false, true}) {
    SCOPED_TRACE(byWrite ? "write" : "read");
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    std::string error;
    auto line = platform::OpenSerialDevice(pty.path, &error);
    ASSERT_TRUE(line) << error;
    line->ReceiverSettings(9600, 0x03);
    pty.CloseMaster();

    std::vector<WireChar> got;
    if (byWrite) line->Transmit(WireChar{'x', 0, 9600, 0x03, false});
    line->Advance(0, got);
    ASSERT_NE(line->Failure(), nullptr);
    const std::string failure = line->Failure();
    EXPECT_EQ(failure.rfind("picpull: the serial device " + pty.path + " went away (", 0), 0u) << failure;
    // A hung-up descriptor is always ready: the machine must not poll it.
    EXPECT_EQ(line->WaitHandle(), -1);
    line->Transmit(WireChar{'y', 0, 9600, 0x03, false});
    line->Advance(1, got);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(line->Failure(), failure);
  }
}

TEST_F(SerialDeviceTest, TheDevicesOwnSettingsComeBack) {
  const struct termios before = pty_.Settings();
  const auto expectOriginal = [&] {
    const struct termios t = pty_.Settings();
    EXPECT_EQ(t.c_iflag, before.c_iflag);
    EXPECT_EQ(t.c_oflag, before.c_oflag);
    EXPECT_EQ(t.c_lflag, before.c_lflag);
    EXPECT_EQ(t.c_cflag, before.c_cflag);
    EXPECT_EQ(cfgetospeed(&t), cfgetospeed(&before));
    EXPECT_EQ(t.c_cc[VMIN], before.c_cc[VMIN]);
  };
  auto line = Open();
  ASSERT_TRUE(line);
  line->ReceiverSettings(9600, 0x1F);
  ASSERT_NE(pty_.Settings().c_lflag, before.c_lflag);

  // On the way out (twice: every way out calls it)...
  platform::RestoreSerialDevices();
  platform::RestoreSerialDevices();
  expectOriginal();

  // ...and when the line is closed.
  line->ReceiverSettings(19200, 0x03);
  line->ApplySettings();
  ASSERT_NE(pty_.Settings().c_lflag, before.c_lflag);
  line.reset();
  expectOriginal();
}

TEST_F(SerialDeviceTest, ADeviceInUseIsRefusedUntilItIsClosed) {
  auto line = Open();
  ASSERT_TRUE(line);
  std::string error;
  EXPECT_FALSE(platform::OpenSerialDevice(pty_.path, &error));
  EXPECT_EQ(Lines(error)[0].rfind("picpull: cannot open the serial device " + pty_.path +
                                      ": it is in use by another program (",
                                  0),
            0u)
      << error;
  line.reset();
  EXPECT_TRUE(Open());
}

// Opens `path` in a child process, as an unprivileged user when the test
// runs as root (root may open a tty another program holds exclusively), and
// returns what the open said.
std::string OpenElsewhere(const std::string& path, bool* opened) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    if (geteuid() == 0) {
      const struct passwd* nobody = getpwnam("nobody");
      const uid_t uid = nobody ? nobody->pw_uid : 65534;
      const gid_t gid = nobody ? nobody->pw_gid : 65534;
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(3);
    }
    std::string error;
    const bool ok = platform::OpenSerialDevice(path, &error) != nullptr;
    if (write(pipeFds[1], error.data(), error.size()) != static_cast<ssize_t>(error.size())) _exit(3);
    _exit(ok ? 0 : 1);
  }
  close(pipeFds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "child status " << status;
  *opened = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return text;
}

// A device that is there but taken is named with its reason alone: the
// devices that exist are no help, the user has the right one.
TEST(SerialDeviceOpenTest, ABusyDeviceIsOneLineWithoutTheDevicesThatExist) {
  struct Case {
    const char* holder;
    bool exclusiveTty;  // a terminal program's TIOCEXCL, else another picpull
  };
  const Case cases[] = {{"another picpull", false}, {"a terminal program", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder);
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    // Anyone may open it but for the holder.
    ASSERT_EQ(chmod(pty.path.c_str(), 0666), 0);
    std::unique_ptr<Line> held;
    if (c.exclusiveTty) {
      ASSERT_EQ(ioctl(pty.slave, TIOCEXCL), 0);
    } else {
      std::string error;
      held = platform::OpenSerialDevice(pty.path, &error);
      ASSERT_TRUE(held) << error;
    }
    bool opened = true;
    const std::string error = OpenElsewhere(pty.path, &opened);
    EXPECT_FALSE(opened);
    EXPECT_EQ(error.rfind("picpull: cannot open the serial device " + pty.path + ": it is in use by another program (",
                          0),
              0u)
        << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(error.find("serial devices"), std::string::npos) << error;
  }
}

#ifndef PICPULL_PORTABLE_HOST
// The consoles are known by their device numbers, whatever their names;
// the tty driver's other devices, ptys and the serial drivers' devices
// may each be a camera's line (tests/system/shell_test.cpp runs the
// program on the consoles themselves).
TEST(SerialDeviceOpenTest, ConsolesAreKnownByTheirDeviceNumbers) {
  struct Case {
    unsigned int major, minor;
    const char* named;  // as which a user would know it
    std::string reason;  // "": it may be the camera's line
  };
  const Case cases[] = {
      {4, 0, "tty0", "the virtual console on this computer's screen"},
      {4, 1, "tty1", "virtual console 1 of this computer"},
      {4, 63, "tty63", "virtual console 63 of this computer"},
      {5, 1, "console", "the system console"},
      {4, 64, "ttyS0", ""},
      {4, 255, "ttyS191", ""},
      {188, 0, "ttyUSB0", ""},
      {166, 0, "ttyACM0", ""},
      {136, 3, "pts/3", ""},
      {204, 64, "ttyAMA0", ""},
      {5, 0, "tty", ""},  // refused at open, as the program's own terminal
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    const std::string why = platform::ConsoleDevice("DEV", makedev(c.major, c.minor));
    EXPECT_EQ(why, c.reason.empty() ? "" : "picpull: DEV is " + c.reason + ", not the camera's line");
  }
}
#endif

TEST(SerialDeviceOpenTest, FailuresNameTheDeviceTheReasonAndTheDevicesThatExist) {
  char dir[] = "/tmp/serial_device_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/plain";
  const std::string locked = std::string(dir) + "/locked";
  for (const std::string& f : {file, locked}) {
    const int fd = open(f.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  // Readable and writable by its group only: its owner is refused.
  ASSERT_EQ(chmod(locked.c_str(), 0060), 0);
  struct stat st;
  ASSERT_EQ(stat(locked.c_str(), &st), 0);
  const struct group* g = getgrgid(st.st_gid);
  const std::string group = g ? g->gr_name : std::to_string(st.st_gid);

  struct Case {
    std::string path;
    std::string reason;  // what the first line ends with, before the OS's words
    std::string advice;  // expected in a second line
    bool asRoot;         // root passes any permission check
  };
  const Case cases[] = {
      {std::string(dir) + "/ttyUSB9", "cannot open the serial device " + std::string(dir) + "/ttyUSB9: no such device",
       "", true},
      {file, file + " is not a serial device", "", true},
      {locked, "you may not use the serial device " + locked,
       "the group '" + group + "' that owns it (sudo usermod -aG " + group + " $USER) and log in again", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (!c.asRoot && (geteuid() == 0 || st.st_gid == 0)) continue;
    std::string error;
    EXPECT_FALSE(platform::OpenSerialDevice(c.path, &error));
    const std::vector<std::string> lines = Lines(error);
    ASSERT_GE(lines.size(), 2u) << error;
    EXPECT_EQ(lines[0].rfind("picpull: " + c.reason + " (", 0), 0u) << error;
    if (!c.advice.empty()) {
      EXPECT_NE(lines[1].find(c.advice), std::string::npos) << error;
    }
    // Every line is the program's, and the last one says what there is.
    for (const std::string& l : lines) EXPECT_EQ(l.rfind("picpull: ", 0), 0u) << error;
    const std::string& last = lines.back();
    EXPECT_TRUE(last.rfind("picpull: serial devices on this computer: /dev/tty", 0) == 0 ||
                last == "picpull: no serial devices were found on this computer")
        << error;
    EXPECT_LE(lines.size(), 3u) << error;
  }
  unlink(file.c_str());
  unlink(locked.c_str());
  rmdir(dir);
}

}  // namespace
