// Terminals and serial devices that a program must leave as it found them:
// their settings read from outside, and the check that every setting a
// program may change (every flag, the speed, every control character) is
// back as it was.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace testing_support {

// The settings of the terminal or device at path, opened without becoming
// anyone's controlling terminal and without waiting for a carrier.
inline struct termios SettingsOf(const std::string& path) {
  struct termios t = {};
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  EXPECT_GE(fd, 0) << path;
  if (fd >= 0) {
    EXPECT_EQ(tcgetattr(fd, &t), 0) << path;
    close(fd);
  }
  return t;
}

// Gives the terminal at path the settings the kernel gives every new
// terminal, a serial port after boot among them (line editing, echo, XON
// and XOFF), keeping its speed: as camsim's pty is, it is raw.
inline bool MakeCooked(const std::string& path) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
  struct termios fresh = {};
  const bool read = tcgetattr(slave, &fresh) == 0;
  close(slave);
  close(master);
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (!read || fd < 0) return false;
  struct termios t = {};
  bool ok = tcgetattr(fd, &t) == 0;
  if (ok) {
    cfsetispeed(&fresh, cfgetispeed(&t));
    cfsetospeed(&fresh, cfgetospeed(&t));
    ok = tcsetattr(fd, TCSANOW, &fresh) == 0;
  }
  close(fd);
  return ok;
}

// A pseudo-terminal, as the terminal a user types at or as a serial device
// opened by its path: its two sides, closed when it goes, its path, and its
// settings as it was made. On Linux the master reads the slave's settings.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string path;  // as tty prints it for a program on it
  struct termios before {};

  Pty() {
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    if (const char* name = slave >= 0 ? ttyname(slave) : nullptr) path = name;
    EXPECT_EQ(tcgetattr(master, &before), 0);
  }
  ~Pty() { Close(); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool Opened() const { return master >= 0 && slave >= 0; }
  struct termios Settings() const {
    struct termios t = {};
    EXPECT_EQ(tcgetattr(master, &t), 0);
    return t;
  }
  // The slave left to whoever opens it by its path.
  void CloseSlave() { CloseFd(slave); }
  // The far end of the line gone: a hangup.
  void CloseMaster() { CloseFd(master); }
  void Close() {
    CloseSlave();
    CloseMaster();
  }

 private:
  static void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

inline void ExpectSameSettings(const struct termios& after, const struct termios& before, const std::string& what) {
  EXPECT_EQ(after.c_lflag, before.c_lflag) << what;
  EXPECT_EQ(after.c_iflag, before.c_iflag) << what;
  EXPECT_EQ(after.c_oflag, before.c_oflag) << what;
  EXPECT_EQ(after.c_cflag, before.c_cflag) << what;
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before)) << what;
  EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&before)) << what;
  for (int i = 0; i < NCCS; ++i) EXPECT_EQ(after.c_cc[i], before.c_cc[i]) << what << " c_cc " << i;
}

}  // namespace testing_support
