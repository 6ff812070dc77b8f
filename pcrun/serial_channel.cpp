/*
 * Opens the two kinds of terminal the COM2 channel can come from, both made raw by one helper. A
 * device is opened, probed, locked, saved, made raw and flushed before its descriptor is stored in
 * fd_, so a failure on the way leaves nothing for Close to undo. The pseudo-terminal stores its
 * descriptors as it goes and leaves them to its destructor, even when Open fails.
 */
#include "pcrun/serial_channel.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "barepc/channel_format.h"

namespace pcrun {

namespace {

// Raw 8N1 at the channel's speed: no line editing, translation, signals or
// flow control; the modem lines ignored.
void MakeRaw(struct termios* t) {
  cfmakeraw(t);
  t->c_iflag &= ~(IXON | IXOFF | IXANY);
  t->c_cflag &= ~(CSIZE | CSTOPB | PARENB | CRTSCTS);
  t->c_cflag |= CS8 | CLOCAL | CREAD;
  t->c_cc[VMIN] = 1;
  t->c_cc[VTIME] = 0;
  const speed_t speed = host::NearestHostSpeed(barepc::channel::kSerialChannelBaud);
  cfsetispeed(t, speed);
  cfsetospeed(t, speed);
}

std::string Why(const std::string& path, int error) {
  const std::string head = "pcrun: cannot open the serial device " + path + ": ";
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return head + "no such device (" + strerror(error) + ")";
    case EBUSY:
    case EWOULDBLOCK:
      return head + "it is in use by another program";
    case ENOTTY:
      return "pcrun: " + path + " is not a serial device";
    default:
      return head + strerror(error);
  }
}

}  // namespace

bool SerialChannel::Open(const std::string& path, std::string* error) {
  // O_NONBLOCK keeps open from waiting for a carrier. It stays set afterwards, so a read with
  // nothing waiting gives EAGAIN.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = Why(path, errno);
    return false;
  }
  struct termios t;
  // tcgetattr doubles as the test for a terminal: a plain file gives ENOTTY. A lock held elsewhere
  // gives EWOULDBLOCK, which Why reports as in use.
  if (tcgetattr(fd, &t) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *error = Why(path, errno);
    close(fd);
    return false;
  }
  saved_ = t;
  MakeRaw(&t);
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    *error = "pcrun: cannot set up the serial device " + path + ": " + strerror(errno);
    close(fd);
    return false;
  }
  // Whatever came before this run (an earlier run's frames) is not its.
  tcflush(fd, TCIFLUSH);
  fd_ = fd;
  return true;
}

void SerialChannel::Close() {
  if (fd_ < 0) return;
  tcsetattr(fd_, TCSANOW, &saved_);
  close(fd_);
  // Makes a second Close, such as the destructor's, do nothing.
  fd_ = -1;
}

bool ChannelPty::Open(std::string* error) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // ptsname runs only once the slave is granted and unlocked; a failed step gives null, so slave_
  // stays -1 and the check below catches it.
  const char* name = master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0 ? ptsname(master_) : nullptr;
  if (name) {
    path_ = name;
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  struct termios t;
  if (slave_ < 0 || tcgetattr(slave_, &t) != 0) {
    *error = std::string("pcrun: cannot open a pseudo-terminal for COM2: ") + strerror(errno);
    return false;
  }
  MakeRaw(&t);
  tcsetattr(slave_, TCSANOW, &t);
  return true;
}

ChannelPty::~ChannelPty() {
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

}  // namespace pcrun
