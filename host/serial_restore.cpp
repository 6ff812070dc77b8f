// The settings each open serial device had before it was opened, put back
// on every way out, from a signal handler too; a run that does not come to
// its end first stops the camera with a break and leaves the line quiet.
// Only calls that are safe in a signal handler, and no allocation.
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "host/host.h"
#include "host/serial_parts.h"

namespace host {

SavedSettings g_savedSerial[kMaxSerialDevices];

namespace {

// The break that stops the camera: a NUL at this speed, and how long it
// takes to go out. The line stays at that speed for kBreakHoldNs after
// it: a simulated camera on a pseudo-terminal sees the speed a byte came
// at only when it reads it.
constexpr speed_t kBreakSpeed = B1200;
static_assert(kBreakBaud == 1200);
constexpr int64_t kBreakNs = 10 * 1'000'000'000LL / kBreakBaud;
constexpr int64_t kBreakHoldNs = 100'000'000;
// How long the line must stay quiet after the break before the settings go
// back (longer than a USB adapter holds input back, 16 ms), and the longest
// wait for that, for a device whose far end does not stop.
constexpr int64_t kQuietNs = 30'000'000;
constexpr int64_t kQuietLimitNs = 2'000'000'000;

void SleepNs(int64_t ns) {
  struct timespec ts = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Sends the NUL at kBreakSpeed and waits until it is off the wire (tcdrain
// could wait for ever on a device that takes no output). False when the
// device could not be set or written.
bool SendBreak(int fd, const struct termios& running) {
  struct termios t = running;
  cfsetispeed(&t, kBreakSpeed);
  cfsetospeed(&t, kBreakSpeed);
  t.c_cflag = (t.c_cflag & ~(CSIZE | CSTOPB | PARENB)) | CS8;
  if (tcsetattr(fd, TCSANOW, &t) != 0) return false;
  const uint8_t nul = 0;
  if (write(fd, &nul, 1) != 1) return false;
  const int64_t deadline = HostMonotonicNs() + 4 * kBreakNs;
  int queued = 0;
  while (ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0 && HostMonotonicNs() < deadline) SleepNs(kBreakNs / 8);
  SleepNs(kBreakNs);
  return true;
}

// Reads and drops what comes in until none has come for quietNs, or for
// limitNs in all.
void ReadAway(int fd, int64_t quietNs, int64_t limitNs) {
  const int64_t start = HostMonotonicNs();
  int64_t heard = start;
  for (;;) {
    const int64_t now = HostMonotonicNs();
    const int64_t until = std::min(heard + quietNs, start + limitNs);
    if (now >= until) return;
    struct pollfd p = {fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>((until - now + 999'999) / 1'000'000));
    if (r < 0 && errno != EINTR) return;
    if (r <= 0) continue;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return;
    uint8_t buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      heard = HostMonotonicNs();
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      return;
    }
  }
}

// See QuietSerialDevices; true when the break went out. Only calls that
// are safe in a signal handler.
bool QuietLine(int fd) {
  const int savedErrno = errno;
  tcflush(fd, TCOFLUSH);
  struct termios running;
  const bool sent = tcgetattr(fd, &running) == 0 && SendBreak(fd, running);
  if (sent) {
    ReadAway(fd, kBreakHoldNs, kBreakHoldNs);
    // What is still on its way comes at the camera's speed.
    tcsetattr(fd, TCSANOW, &running);
  }
  ReadAway(fd, kQuietNs, kQuietLimitNs);
  tcflush(fd, TCIOFLUSH);
  errno = savedErrno;
  return sent;
}

}  // namespace

void PutBack(const SavedSettings& s, int fd) {
  if (s.quieted) {
    tcflush(fd, TCIOFLUSH);
    tcsetattr(fd, TCSANOW, &s.original);
  } else {
    tcsetattr(fd, TCSADRAIN, &s.original);
  }
}

void RestoreSerialDevices() {
  for (SavedSettings& s : g_savedSerial) {
    const int fd = s.fd;
    if (fd >= 0) PutBack(s, fd);
  }
}

bool QuietSerialDevices() {
  bool broke = false;
  for (SavedSettings& s : g_savedSerial) {
    const int fd = s.fd;
    if (fd < 0 || s.quieted) continue;
    if (QuietLine(fd)) broke = true;
    s.quieted = 1;
  }
  return broke;
}

}  // namespace host
