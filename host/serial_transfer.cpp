// A host serial device as the line of the virtual PC's first serial port,
// once open: its transfer path.
//
// The device's speed and format follow the UART whenever the driver
// reprograms it. The kernel does the timing of what goes out, so a
// transmitted character is written at once. What comes in is read without
// blocking whenever the machine runs the line and all that was read before
// has reached the UART; since the host delivers input in bursts (a USB
// adapter hands over a packet at a time) and the virtual UART has no FIFO,
// each burst is handed over as a run whose characters reach the UART one
// character time apart, as they would have come off the wire, so that the
// driver's interrupt handler can take every one.
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "host/host.h"
#include "host/serial_parts.h"

namespace host {
namespace {

// How long a transmitted character may wait for room in the device's
// output buffer before the device counts as stuck.
constexpr int64_t kWriteTimeoutNs = 1'000'000'000;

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
    SavedSettings& saved = g_savedSerial[slot_];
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
                   " baud: " + strerror(errno);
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
      failure_ = "picpull: the serial device " + path_ + " went away (" + what + ": " + strerror(error) + ")";
    } else {
      failure_ = "picpull: the serial device " + path_ + " failed (" + what + ": " + strerror(error) + ")";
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

std::unique_ptr<SerialDevice> MakeTermiosDevice(std::string path, int fd, int slot, const struct termios& raw) {
  auto device = std::make_unique<TermiosDevice>(std::move(path), fd, slot, raw);
  device->ResetModemLines();
  return device;
}

}  // namespace host
