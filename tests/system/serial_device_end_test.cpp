// How a run on the host serial device ends: an interrupted run breaks and
// empties the line before the device's own settings go back, a camera that
// does not stop, a normal end, a device that hangs up.
#include <gtest/gtest.h>

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "tests/system/serial_device_fixture.h"

namespace serial_device_test {
namespace {

// The camera on the master's side goes on sending, as one does in the
// middle of a picture, for `forMs` or until stopped.
struct SendingCamera {
  SendingCamera(int master, int forMs) : master_(master) {
    thread_ = std::thread([this, forMs] {
      const int64_t end = host::HostMonotonicNs() + forMs * 1'000'000LL;
      // XOFF and XON among the data, as a picture has them.
      const uint8_t bytes[] = {0x13, 0x41, 0x11, 0x00, 0x13};
      for (size_t i = 0; !stop_ && host::HostMonotonicNs() < end; ++i) {
        if (write(master_, &bytes[i % sizeof bytes], 1) == 1) lastSent_ = host::HostMonotonicNs();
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
  host::QuietSerialDevices();
  const int64_t quieted = host::HostMonotonicNs();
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
  host::RestoreSerialDevices();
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
  host::QuietSerialDevices();
  EXPECT_FALSE(camera.done_);
  camera.Stop();
  host::RestoreSerialDevices();
}

// A run that came to its end sends nothing more: no break.
TEST_F(SerialDeviceTest, ARunThatEndsNormallySendsNoBreak) {
  auto line = Open();
  ASSERT_TRUE(line);
  line->ReceiverSettings(115200, 0x03);
  line->ApplySettings();
  host::RestoreSerialDevices();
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
    host::Result<std::unique_ptr<host::SerialDevice>> opening = host::OpenSerialDevice(pty.path);
    ASSERT_TRUE(opening) << opening.Reason();
    std::unique_ptr<host::SerialDevice> line = std::move(opening).Value();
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
  host::RestoreSerialDevices();
  host::RestoreSerialDevices();
  expectOriginal();

  // ...and when the line is closed.
  line->ReceiverSettings(19200, 0x03);
  line->ApplySettings();
  ASSERT_NE(pty_.Settings().c_lflag, before.c_lflag);
  line.reset();
  expectOriginal();
}

}  // namespace
}  // namespace serial_device_test
