#include "camsim/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/host.h"

namespace camsim {

using host::OsFailure;
using host::Result;
using wire::WireChar;

namespace {

constexpr uint32_t kPowerOnSpeed = 19200;

// Raw 8N1 at the given speed: no line editing, no translation, no signals,
// no flow control, modem status ignored, reads that do not wait.
void MakeRaw(struct termios* t, speed_t speed) {
  cfmakeraw(t);
  t->c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t->c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
  t->c_cflag |= CS8 | CLOCAL | CREAD;
  t->c_cc[VMIN] = 0;
  t->c_cc[VTIME] = 0;
  cfsetispeed(t, speed);
  cfsetospeed(t, speed);
}

// The failure of an OS call, as camsim says it.
host::Failure Failed(int error, const std::string& what) { return OsFailure(error, "camsim: " + what); }

}  // namespace

Terminal::~Terminal() {
  if (opens_ >= 0) close(opens_);
  if (fd_ < 0) return;
  if (device_) {
    // What was queued goes out first, then the device is as it was found.
    tcsetattr(fd_, TCSADRAIN, &saved_);
    ioctl(fd_, TIOCNXCL);
  }
  close(fd_);
}

Result<> Terminal::OpenPty() {
  fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0) {
    const int e = errno;
    return Failed(e, "cannot open a pseudo-terminal");
  }
  const char* name = ptsname(fd_);
  if (!name) {
    const int e = errno;
    return Failed(e, "cannot name the pseudo-terminal");
  }
  path_ = name;
  // Raw once, so that whatever opens the slave finds a sane line at the
  // camera's power-on speed. Closing it again leaves the pair in the
  // state of a program that has not connected yet.
  const int slave = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    const int e = errno;
    return Failed(e, "cannot open " + path_);
  }
  struct termios t;
  const bool ok = tcgetattr(slave, &t) == 0 && (MakeRaw(&t, B19200), tcsetattr(slave, TCSANOW, &t) == 0);
  const int e = errno;
  close(slave);
  if (!ok) return OsFailure(e, "camsim: cannot set up " + path_);
  connected_ = false;
  // A pty master tells that nobody has the slave open (POLLHUP), but has
  // no event for someone opening it again. On Linux the slave's inode
  // does: a watch for its opens lets camsim wait for a program rather
  // than look in steps.
  if (const Result<int> watch = host::HostWatchOpens(path_)) opens_ = watch.Value();
  return {};
}

Result<> Terminal::OpenDevice(const std::string& path) {
  path_ = path;
  fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    const int e = errno;
    return Failed(e, "cannot open the serial device " + path);
  }
  if (tcgetattr(fd_, &saved_) != 0) {
    const int e = errno;
    return Failed(e, path + " is not a serial device");
  }
  // A lock first, which holds for root too, then the tty's exclusive
  // mode, which would otherwise be left on a device someone else has open.
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0 || ioctl(fd_, TIOCEXCL) != 0) {
    const int e = errno == EWOULDBLOCK ? EBUSY : errno;
    return OsFailure(e, "camsim: cannot have the serial device " + path + " to itself");
  }
  device_ = true;
  struct termios t = saved_;
  MakeRaw(&t, B19200);
  if (tcsetattr(fd_, TCSANOW, &t) != 0) {
    const int e = errno;
    return Failed(e, "cannot set up the serial device " + path);
  }
  tcflush(fd_, TCIOFLUSH);
  deviceBaud_ = kPowerOnSpeed;
  return {};
}

void Terminal::Speeds(uint32_t* sent, uint32_t* received) const {
  if (device_) {
    *sent = *received = deviceBaud_;
    return;
  }
  struct termios t;
  if (tcgetattr(fd_, &t) != 0) {
    *sent = *received = 0;
    return;
  }
  *sent = host::BaudOfHostSpeed(cfgetospeed(&t));
  // An input speed of 0 means "the same as the output speed".
  *received = cfgetispeed(&t) == B0 ? *sent : host::BaudOfHostSpeed(cfgetispeed(&t));
}

void Terminal::Read(std::vector<uint8_t>* bytes) {
  // The opens seen so far are all answered by the look at the master
  // below; one that comes after it makes the descriptor readable again.
  if (opens_ >= 0) {
    char events[4096];
    while (read(opens_, events, sizeof events) > 0) {
    }
  }
  // A device raw with VMIN and VTIME 0 reads 0 bytes both when nothing
  // is waiting and once it has hung up, and a pty master reads EIO while
  // no one has the slave open: poll tells which.
  struct pollfd p = {fd_, POLLIN, 0};
  int r;
  do r = poll(&p, 1, 0);
  while (r < 0 && errno == EINTR);
  if (r < 0) return;
  bool hungUp = (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  int error = 0;
  if (p.revents & POLLIN) {
    uint8_t buf[512];
    for (;;) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) {
        bytes->insert(bytes->end(), buf, buf + n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        hungUp = true;
        error = errno;
      }
      break;
    }
  }
  if (!device_) {
    connected_ = !hungUp;
  } else if (hungUp) {
    failure_ = "camsim: the serial device " + path_ + " went away (" + (error ? strerror(error) : "hung up") + ")";
  }
}

bool Terminal::Write(const WireChar& c, uint32_t received) {
  uint8_t value = c.value;
  if (device_) {
    // The camera's UART sends at its own speed: the device follows it
    // before the byte goes out, and what was queued before goes out at
    // the old speed.
    if (c.baud != deviceBaud_ && !SetDeviceSpeed(c.baud)) return true;
  } else if (c.baud != received) {
    value = wire::Garble(c).value;
  }
  for (;;) {
    const ssize_t n = write(fd_, &value, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    // Nobody at the other end of the pty: the byte is lost, as on a
    // cable with nothing plugged in.
    if (!device_) {
      Disconnected();
    } else {
      failure_ = "camsim: the serial device " + path_ + " went away (write: " + strerror(errno) + ")";
    }
    return true;
  }
}

void Terminal::Follow(uint32_t cameraSpeed) {
  if (device_ && failure_.empty() && cameraSpeed != deviceBaud_) SetDeviceSpeed(cameraSpeed);
}

bool Terminal::SetDeviceSpeed(uint32_t baud) {
  speed_t code;
  struct termios t;
  if (!host::ExactHostSpeed(baud, &code) || tcgetattr(fd_, &t) != 0) {
    failure_ = "camsim: cannot set the serial device " + path_ + " to " + std::to_string(baud) + " baud";
    return false;
  }
  cfsetispeed(&t, code);
  cfsetospeed(&t, code);
  int r;
  do r = tcsetattr(fd_, TCSADRAIN, &t);
  while (r < 0 && errno == EINTR);
  if (r != 0) {
    failure_ = "camsim: cannot set the serial device " + path_ + " to " + std::to_string(baud) +
               " baud: " + strerror(errno);
    return false;
  }
  deviceBaud_ = baud;
  return true;
}
}  // namespace camsim
