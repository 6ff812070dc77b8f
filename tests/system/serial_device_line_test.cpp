// The host serial device as a line, driven through a pty: raw mode, speed
// and format following the UART, bytes both ways, the pacing of bursts,
// and a reprogrammed UART reaching the device.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "host/host.h"
#include "tests/system/serial_device_fixture.h"

namespace host {
// Defined in serial_device.cpp; a pty hides character size and parity.
void SetHostLineSettings(struct termios* t, uint32_t baud, uint8_t format);
}  // namespace host

namespace serial_device_test {
namespace {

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
    host::SetHostLineSettings(&t, c.baud, c.format);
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
    EXPECT_EQ(got[i].baud, wire::kReceiverSettings);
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
    host::Result<std::unique_ptr<host::SerialDevice>> opening = host::OpenSerialDevice(pty.path);
    ASSERT_TRUE(opening) << opening.Reason();
    std::unique_ptr<host::SerialDevice> line = std::move(opening).Value();
    const struct termios opened = pty.Settings();
    line->ReceiverSettings(c.baud, c.format);
    line->ApplySettings();
    const uint32_t wireBaud = c.wireBaud ? c.wireBaud : host::BaudOfHostSpeed(cfgetospeed(&opened));
    const Nanos ct = wire::CharacterTime(wireBaud, c.wireFormat);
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
    EXPECT_EQ(runs[0].baud, wire::kReceiverSettings);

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

}  // namespace
}  // namespace serial_device_test
