// A host serial device as the line of the virtual PC's first serial port.
//
// The device is opened exclusively and raw, and its speed and format follow
// the UART whenever the driver reprograms it. The kernel does the timing of
// what goes out, so a transmitted character is written at once. What comes
// in is read without blocking whenever the machine runs the line and all
// that was read before has reached the UART; since the host delivers input
// in bursts (a USB adapter hands over a packet at a time) and the virtual
// UART has no FIFO, each burst is handed over as a run whose characters
// reach the UART one character time apart, as they would have come off the
// wire, so that the driver's interrupt handler can take every one.
//
// The device's own settings are saved at open and put back on every way
// out, from a signal handler too; a run that does not come to its end
// first stops the camera and leaves the line quiet.
#include "host/serial_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "host/host.h"

namespace host {

// Sets the termios speed and the character format for the UART's baud rate
// (115200 / divisor) and LCR bits 0-5. A rate the host has no setting for
// gets the nearest one it has. Also used by the tests, which cannot see the
// character size and parity through a pty (the pty driver forces 8 bits
// without parity).
void SetHostLineSettings(struct termios* t, uint32_t baud, uint8_t format);

namespace {

// How long a transmitted character may wait for room in the device's
// output buffer before the device counts as stuck.
constexpr int64_t kWriteTimeoutNs = 1'000'000'000;

// The settings saved at open, for RestoreSerialDevices. Fixed slots, filled
// before the descriptor is published, so that restoring allocates nothing
// and is safe in a signal handler.
struct SavedSettings {
  volatile sig_atomic_t fd = -1;
  struct termios original {};
  // QuietSerialDevices has emptied the line: the settings go back without
  // waiting for output, and nothing that comes after is kept.
  volatile sig_atomic_t quieted = 0;
};
constexpr int kMaxDevices = 4;
SavedSettings g_saved[kMaxDevices];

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

// Puts a device's own settings back: after QuietSerialDevices at once,
// since nothing is left to go out.
void PutBack(const SavedSettings& s, int fd) {
  if (s.quieted) {
    tcflush(fd, TCIOFLUSH);
    tcsetattr(fd, TCSANOW, &s.original);
  } else {
    tcsetattr(fd, TCSADRAIN, &s.original);
  }
}

std::string ErrnoText(int error) { return strerror(error); }

// Devices the user could name instead.
std::vector<std::string> SerialDevicesPresent() { return HostSerialDevices(); }

std::string DeviceList() {
  const std::vector<std::string> paths = SerialDevicesPresent();
  if (paths.empty()) return "picpull: no serial devices were found on this computer";
  std::string text = "picpull: serial devices on this computer: ";
  for (size_t i = 0; i < paths.size(); ++i) text += (i ? ", " : "") + paths[i];
  return text + " (choose one with PICPULL_COM1)";
}

// What to do about a device the user may not open.
std::string PermissionAdvice(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && st.st_gid != 0 && (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP)) {
    const struct group* g = getgrgid(st.st_gid);
    const std::string group = g ? g->gr_name : std::to_string(st.st_gid);
    return "picpull: add yourself to the group '" + group + "' that owns it (sudo usermod -aG " + group +
           " $USER) and log in again";
  }
  return "picpull: ask the administrator of this computer for read and write access to it";
}

std::string OpenFailure(const std::string& path, int error) {
  const std::string head = "picpull: cannot open the serial device " + path + ": ";
  const std::string why = " (" + ErrnoText(error) + ")";
  std::string text;
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      text = head + "no such device" + why;
      break;
    case EIO:
      // A built-in port the kernel knows but found no chip for.
      text = head + "there is no serial port behind it" + why;
      break;
    case EACCES:
    case EPERM:
      text = "picpull: you may not use the serial device " + path + why + "\n" + PermissionAdvice(path);
      break;
    case EBUSY:
      // The right device, only taken: other devices are no help.
      return head + "it is in use by another program" + why;
    case ENOTTY:
      text = "picpull: " + path + " is not a serial device" + why;
      break;
    default:
      text = head + ErrnoText(error);
      break;
  }
  return text + "\n" + DeviceList();
}

// Why the terminal open on fd is no camera's line, or "" when it may be
// one: the program's own controlling terminal (/dev/tty among its names),
// a console (ConsoleDevice), the terminal of one of its standard
// descriptors (the user's keyboard and screen, or a log), or a
// pseudo-terminal's master side (/dev/ptmx makes a new one, with nothing
// at the other end). Each would have the program drive a terminal for its
// whole time of retries.
std::string OwnTerminal(const std::string& path, int fd) {
  const pid_t session = getsid(0);
  if (session >= 0 && tcgetsid(fd) == session)
    return "picpull: " + path + " is this program's own terminal, not the camera's line";
  struct stat device;
  if (fstat(fd, &device) == 0 && S_ISCHR(device.st_mode)) {
    if (std::string why = ConsoleDevice(path, device.st_rdev); !why.empty()) return why;
    static const char* const kStandard[] = {"input", "output", "error"};
    for (int standard = 0; standard <= 2; ++standard) {
      struct stat st;
      if (isatty(standard) && fstat(standard, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device.st_rdev)
        return "picpull: " + path + " is the terminal of this program's standard " + kStandard[standard] +
               ", not the camera's line";
    }
  }
  if (ptsname(fd) != nullptr)
    return "picpull: " + path +
           " is the master side of a new pseudo-terminal, with no camera at the other end: name a "
           "pseudo-terminal's other side, the /dev/pts/N that camsim prints";
  return "";
}

// The speed a terminal receives at (an input speed of 0 means the output
// speed); 0 when it is none the host lists.
uint32_t InputBaud(const struct termios& t) {
  const speed_t in = cfgetispeed(&t);
  return BaudOfHostSpeed(in == B0 ? cfgetospeed(&t) : in);
}

class TermiosDevice final : public SerialDevice {
 public:
  TermiosDevice(std::string path, int fd, int slot, const struct termios& raw)
      : path_(std::move(path)), fd_(fd), slot_(slot), applied_(raw), wireBaud_(InputBaud(raw)) {}

  ~TermiosDevice() override {
    // Settings back first, then the slot freed, so that a signal arriving
    // meanwhile restores the device or finds nothing to do.
    SavedSettings& saved = g_saved[slot_];
    PutBack(saved, fd_);
    const bool quieted = saved.quieted;
    saved.fd = -1;
    saved.quieted = 0;
    ioctl(fd_, TIOCNXCL);
    // Whatever a quieted line echoed since its settings went back is
    // dropped, rather than waited for by close.
    if (quieted) tcflush(fd_, TCIOFLUSH);
    close(fd_);
  }

  void Transmit(const wire::WireChar& c) override {
    // Nothing that answers it can have come in before it went out.
    sentEnd_ = std::max(sentEnd_, c.endNs);
    if (!failure_.empty()) return;
    ApplySettings();
    if (!failure_.empty()) return;
    const int64_t deadline = HostMonotonicNs() + kWriteTimeoutNs;
    for (;;) {
      const ssize_t n = write(fd_, &c.value, 1);
      if (n == 1) return;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        Fail("write", errno);
        return;
      }
      // The output buffer is full: wait for room, not by spinning.
      const int64_t left = deadline - HostMonotonicNs();
      if (left <= 0) {
        failure_ = "picpull: the serial device " + path_ + " stopped taking output (nothing went out for a second)";
        return;
      }
      struct pollfd p = {fd_, POLLOUT, 0};
      const int r = poll(&p, 1, static_cast<int>((left + 999'999) / 1'000'000));
      if (r < 0 && errno != EINTR) {
        Fail("poll", errno);
        return;
      }
      if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        Gone();
        return;
      }
    }
  }

  void ModemControl(bool dtr, bool rts) override {
    if (!failure_.empty() || !modemLines_) return;
    if (SetModemLine(TIOCM_DTR, dtr)) SetModemLine(TIOCM_RTS, rts);
  }

  void ReceiverSettings(uint32_t baud, uint8_t format) override {
    baud_ = baud;
    format_ = format & 0x3F;
    settingsDue_ = true;
  }

  void ApplySettings() override {
    if (!std::exchange(settingsDue_, false)) return;
    const uint32_t baud = baud_;
    // Until the driver loads the divisor latch the UART divides by 65536
    // (1 baud): the device keeps the speed it has rather than drop to 50.
    if (!failure_.empty() || baud < kSlowestHostBaud) return;
    struct termios t = applied_;
    SetHostLineSettings(&t, baud, format_);
    if (t.c_cflag == applied_.c_cflag && cfgetospeed(&t) == cfgetospeed(&applied_) &&
        cfgetispeed(&t) == cfgetispeed(&applied_))
      return;
    // TCSADRAIN: what is already queued goes out at the old speed.
    int r;
    do r = tcsetattr(fd_, TCSADRAIN, &t);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
      if (errno == EIO || errno == ENXIO || errno == ENODEV) {
        Fail("setting the speed", errno);
      } else {
        failure_ = "picpull: cannot set the serial device " + path_ + " to " + std::to_string(baud) +
                   " baud: " + ErrnoText(errno);
      }
      return;
    }
    applied_ = t;
    wireBaud_ = InputBaud(t);
    wireFormat_ = format_;
  }

  // What the device brings is handed over as runs only.
  Nanos NextEvent() const override { return wire::kNever; }

  void Advance(Nanos now, std::vector<wire::WireChar>&) override {
    // The device is asked for more only once all read before has reached
    // the UART by now, or when the machine says so (ReadNext).
    const bool readNext = std::exchange(readNext_, false);
    if (failure_.empty() && (lastEnd_ <= now || readNext)) ReadAvailable(now);
  }

  void TakeRuns(std::deque<wire::WireRun>& runs) override {
    for (wire::WireRun& run : readRuns_) runs.push_back(std::move(run));
    readRuns_.clear();
  }

  // None once the device has failed (a hung-up descriptor is always
  // ready).
  int WaitHandle() const override { return failure_.empty() ? fd_ : -1; }

  const char* Failure() const override { return failure_.empty() ? nullptr : failure_.c_str(); }

  void PlaceNextRead(Nanos readAt) override { nextReadAt_ = readAt; }
  void ReadNext() override { readNext_ = true; }
  uint64_t CharactersRead() const override { return read_; }

  // The UART's reset state: DTR and RTS off until the driver raises them.
  void ResetModemLines() { ModemControl(false, false); }

 private:
  void ReadAvailable(Nanos now) {
    const std::optional<Nanos> readAt = std::exchange(nextReadAt_, std::nullopt);
    struct pollfd p = {fd_, POLLIN, 0};
    int r;
    do r = poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
      Fail("poll", errno);
      return;
    }
    if (r == 0) return;
    if (p.revents & POLLIN) {
      burst_.clear();
      uint8_t buf[512];
      for (;;) {
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0) {
          Schedule(now, readAt);
          Fail("read", errno);
          return;
        }
        // Raw with VMIN and VTIME 0, a read of nothing is either an empty
        // buffer or a hung-up device; poll's POLLHUP tells them apart.
        if (n == 0) break;
        burst_.insert(burst_.end(), buf, buf + n);
        if (static_cast<size_t>(n) < sizeof buf) break;
      }
      Schedule(now, readAt);
    }
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) Gone();
  }

  // Makes the burst just read a run, each character one character time
  // after the one before it, after the last one read before and after the
  // last one sent, and no earlier than now; a burst read at readAt (the
  // machine slept waiting for it) is placed to end there. The run is
  // received at whatever the UART is set to then: a character garbled by a
  // speed mismatch on a real line is already garbled when it is read.
  void Schedule(Nanos now, std::optional<Nanos> readAt) {
    if (burst_.empty()) return;
    read_ += burst_.size();
    // Paced at the device's own speed: at the UART's reset state of 1 baud
    // one character would take seconds.
    const Nanos gap = wireBaud_ ? wire::CharacterTime(wireBaud_, wireFormat_) : baud_ ? wire::CharacterTime(baud_, format_) : 0;
    const Nanos span = gap * static_cast<Nanos>(burst_.size() - 1);
    const Nanos end = readAt ? std::max(now, *readAt) : now;
    wire::WireRun run;
    run.firstEnd = std::max({now, lastEnd_ + gap, sentEnd_ + gap, end - span});
    run.interval = gap;
    run.baud = wire::kReceiverSettings;
    lastEnd_ = run.firstEnd + span;
    run.bytes.swap(burst_);
    readRuns_.push_back(std::move(run));
  }

  // Returns false when the caller should stop asking.
  bool SetModemLine(int line, bool on) {
    int bits = line;
    if (ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bits) == 0) return true;
    if (errno == ENOTTY || errno == EINVAL) {
      modemLines_ = false;  // a pty or an adapter without modem lines
    } else {
      Fail("setting DTR/RTS", errno);
    }
    return false;
  }

  void Gone() { failure_ = "picpull: the serial device " + path_ + " went away (hung up)"; }

  void Fail(const char* what, int error) {
    if (error == EIO || error == ENXIO || error == ENODEV || error == EPIPE) {
      failure_ = "picpull: the serial device " + path_ + " went away (" + what + ": " + ErrnoText(error) + ")";
    } else {
      failure_ = "picpull: the serial device " + path_ + " failed (" + what + ": " + ErrnoText(error) + ")";
    }
  }

  const std::string path_;
  const int fd_;
  const int slot_;
  struct termios applied_;  // what the device was last set to
  uint32_t baud_ = 0;       // the UART's settings, as last reported
  uint8_t format_ = 0x03;
  uint32_t wireBaud_;       // the device's, as last applied (0: unknown)
  uint8_t wireFormat_ = 0x03;
  bool modemLines_ = true;
  std::vector<wire::WireRun> readRuns_;  // read, not yet handed over
  std::vector<uint8_t> burst_;      // being read, not yet a run
  Nanos lastEnd_ = std::numeric_limits<Nanos>::min() / 2;  // when the last one read ends
  Nanos sentEnd_ = std::numeric_limits<Nanos>::min() / 2;   // when the last one sent ended
  std::string failure_;
  std::optional<Nanos> nextReadAt_;  // see PlaceNextRead
  bool readNext_ = false;            // see ReadNext
  uint64_t read_ = 0;                // characters read so far
  bool settingsDue_ = false;         // the UART's settings have not reached the device yet
};

}  // namespace

void SetHostLineSettings(struct termios* t, uint32_t baud, uint8_t format) {
  const speed_t speed = NearestHostSpeed(baud);
  cfsetispeed(t, speed);
  cfsetospeed(t, speed);
  tcflag_t c = t->c_cflag & ~(CSIZE | CSTOPB | PARENB | PARODD);
#ifdef CMSPAR
  c &= ~CMSPAR;
#endif
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  c |= kSizes[format & 0x03];
  if (format & 0x04) c |= CSTOPB;  // 2 stop bits, 1.5 with 5 data bits, as on the UART
  if (format & 0x08) {
    c |= PARENB;
    if (!(format & 0x10)) c |= PARODD;
#ifdef CMSPAR
    // Stick parity: the parity bit is always 1 (odd) or always 0 (even).
    if (format & 0x20) c |= CMSPAR;
#endif
  }
  t->c_cflag = c;
}

std::string ConsoleDevice(const std::string& path, dev_t rdev) {
  const HostConsole console = HostConsoleOf(rdev);
  switch (console.kind) {
    case HostConsole::kVirtual:
      if (console.number == 0)
        return "picpull: " + path + " is the virtual console on this computer's screen, not the camera's line";
      return "picpull: " + path + " is virtual console " + std::to_string(console.number) +
             " of this computer, not the camera's line";
    case HostConsole::kSystem:
      return "picpull: " + path + " is the system console, not the camera's line";
    case HostConsole::kNone:
      break;
  }
  return "";
}

std::unique_ptr<SerialDevice> OpenSerialDevice(const std::string& path, std::string* error) {
  // A console is refused before it is opened: opening a virtual console
  // that is not in use sets one up.
  struct stat named;
  if (stat(path.c_str(), &named) == 0 && S_ISCHR(named.st_mode)) {
    if (std::string why = ConsoleDevice(path, named.st_rdev); !why.empty()) {
      *error = why + "\n" + DeviceList();
      return nullptr;
    }
  }
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = OpenFailure(path, errno);
    return nullptr;
  }
  if (std::string why = OwnTerminal(path, fd); !why.empty()) {
    close(fd);
    *error = why + "\n" + DeviceList();
    return nullptr;
  }
  const auto fail = [&](int e) {
    close(fd);
    *error = OpenFailure(path, e);
    return nullptr;
  };
  struct termios original;
  if (tcgetattr(fd, &original) != 0) return fail(errno);
  // A lock first, which holds for root too, and only then the tty's own
  // exclusive mode, which would otherwise be left on a device another
  // program has open.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno == EWOULDBLOCK ? EBUSY : errno);
  if (ioctl(fd, TIOCEXCL) != 0) return fail(errno);

  int slot = 0;
  while (slot < kMaxDevices && g_saved[slot].fd >= 0) ++slot;
  if (slot == kMaxDevices) {
    ioctl(fd, TIOCNXCL);
    close(fd);
    *error = "picpull: cannot open the serial device " + path + ": too many serial devices open";
    return nullptr;
  }
  g_saved[slot].original = original;
  g_saved[slot].quieted = 0;
  g_saved[slot].fd = fd;

  // Raw: no line editing, no translation, no signals, no software or
  // hardware flow control (the driver does its own); modem status ignored;
  // reads return what is there without waiting.
  struct termios raw = original;
  cfmakeraw(&raw);
  raw.c_iflag &= ~(IXON | IXOFF | IXANY);
  raw.c_cflag |= CLOCAL | CREAD;
  raw.c_cflag &= ~CRTSCTS;
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &raw) != 0) {
    const int e = errno;
    g_saved[slot].fd = -1;
    ioctl(fd, TIOCNXCL);
    close(fd);
    *error = "picpull: cannot set up the serial device " + path + ": " + ErrnoText(e) + "\n" + DeviceList();
    return nullptr;
  }
  // What came in before the machine was switched on is not part of this run.
  tcflush(fd, TCIFLUSH);

  auto device = std::make_unique<TermiosDevice>(path, fd, slot, raw);
  device->ResetModemLines();
  return device;
}

void RestoreSerialDevices() {
  for (SavedSettings& s : g_saved) {
    const int fd = s.fd;
    if (fd >= 0) PutBack(s, fd);
  }
}

bool QuietSerialDevices() {
  bool broke = false;
  for (SavedSettings& s : g_saved) {
    const int fd = s.fd;
    if (fd < 0 || s.quieted) continue;
    if (QuietLine(fd)) broke = true;
    s.quieted = 1;
  }
  return broke;
}

}  // namespace host
