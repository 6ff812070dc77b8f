// camsim: the simulated camera on its own, in real time, at the end of a
// serial line a program opens by its path.
//
//   camsim [OPTIONS...]
//
// OPTIONS are the camera options of PICPULL_CAMERA (key=value, comma
// separated, \, for a comma in a value; several arguments count as if
// joined by commas), plus device=PATH. Without device= camsim opens a
// pseudo-terminal pair and the program connects to its slave side; with
// device= it serves a serial device (a null-modem cable to another
// machine). Either way the path to connect to is the first line of the
// standard output. It runs until SIGTERM, SIGINT or SIGHUP, and then ends
// with status 0, the line put back in order: a clean stop, as a service
// manager expects one. A device that goes away, a log that cannot be
// written or a lack of memory end it with a message and status 1.
// camsim --help prints the usage.
//
// Machine time is the host's monotonic clock since start. Every byte read
// from the line is handed to the camera stamped with the time it was read
// and the speed the line is set to; every byte the camera sends is written
// once its stop bit is due. On a pty pair nothing between the two ends
// knows about speeds, so camsim plays the wire: a byte sent at a speed the
// receiving end is not set to comes out garbled, as on a real cable. On a
// real device the UARTs do that themselves, and the device's speed follows
// the camera's own speed changes instead.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "camsim/camera.h"
#include "camsim/terminal.h"
#include "host/host.h"

namespace {

using camsim::Terminal;
using wire::kNever;
using wire::Nanos;
using wire::WireChar;

constexpr Nanos kMillisecond = 1'000'000;
constexpr Nanos kSecond = 1000 * kMillisecond;
// How often a pty nobody has open is looked at again where the host cannot
// tell when a program opens the slave side (on Linux it can: see
// Terminal::OpenPty). Short beside the program's own timeouts: it waits
// two seconds for the camera's first byte.
constexpr Nanos kReconnectStep = 50 * kMillisecond;
// The longest wait when the camera has nothing planned: only a bound, the
// line and the signals wake camsim earlier.
constexpr Nanos kIdleWait = 1 * kSecond;
// The shortest wait for the next character of a run the camera is sending,
// and how far ahead of its time the rest of a run is handed to the line.
// At 115200 baud one ends every 87 us; waking that often gains nothing over
// handing the line a millisecond's worth at a time, as a USB adapter does
// anyway. The first character of a run goes out when it is due: that is
// where the program sees an answer begin.
constexpr Nanos kOutputBatch = 1 * kMillisecond;
constexpr uint8_t kFormat8N1 = 0x03;
// The data bytes of one of an FTDI adapter's USB packets (64 bytes, two of
// them its modem status).
constexpr size_t kFtdiPacket = 62;

const char kUsage[] =
    "usage: camsim [OPTION=VALUE]...\n"
    "Serves the simulated camera on a pseudo-terminal (or on device=PATH) and prints\n"
    "the path to connect to. Options, also as one comma-separated argument (in a\n"
    "value \\, is a comma and \\\\ a backslash):\n"
    "  card=DIR          the memory card: every regular file of DIR is a picture\n"
    "                    but hidden ones (default: the sample card)\n"
    "  packet=N          payload bytes per data packet, 1 to 65535 (default 2048)\n"
    "  latency=MS        the camera's turnaround before each answer (default 0)\n"
    "  log=FILE          write everything the camera rejected or noted to FILE\n"
    "  fault=KIND:WHERE  a fault, once or xN times: checksum, silent, sizetype,\n"
    "                    sizevalue, replysum, wake, count, deaf, drop, dup, garbage,\n"
    "                    reset, late\n"
    "  noise=RATE        the chance per character sent that a bit flips, e.g. 1e-4\n"
    "  seed=N            the seed of the camera's random choices (default 1)\n"
    "  device=PATH       serve this serial device instead of a pseudo-terminal\n"
    "  ftdi=MS           hand the camera's bytes over as an FTDI adapter does: in\n"
    "                    packets of up to 62, each when full or MS (0 to 255) after\n"
    "                    the last (default 0: each byte as it comes)\n"
    "  replay=FILE       answer as the camera did in this line trace (PICPULL_TRACE),\n"
    "                    at its speeds and times; only log= and device= go with it\n"
    "Also: camsim --help (this text), camsim --version.\n";

volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

struct timespec Span(Nanos ns) {
  ns = std::max<Nanos>(ns, 0);
  return {static_cast<time_t>(ns / kSecond), static_cast<long>(ns % kSecond)};
}

// An FTDI adapter's receive path: what comes in from the line waits in the
// chip until a USB packet of kFtdiPacket bytes is full, or until the
// latency timer runs out, which restarts at every packet sent (one that
// runs out on an empty chip sends only the modem status, and restarts too).
class FtdiPackets {
 public:
  explicit FtdiPackets(Nanos latency) : latency_(latency) {}

  // Of the bytes in the chip (waiting, the oldest first), how many have
  // left in packets by now. Called once after each look at the line: bytes
  // that were not there at the call before came in since.
  size_t Release(size_t waiting, Nanos now) {
    if (latency_ <= 0) return waiting;
    // The timer ran out on an empty chip until these came.
    if (held_ == 0 && now >= start_ + latency_) start_ += (now - start_) / latency_ * latency_;
    size_t leaving = 0;
    if (waiting >= kFtdiPacket) {
      leaving = waiting - waiting % kFtdiPacket;
      start_ = now;
    } else if (waiting > 0 && now >= start_ + latency_) {
      leaving = waiting;
      start_ = now;
    }
    held_ = waiting - leaving;
    return leaving;
  }

  // When the bytes held now leave if no more come: kNever with none.
  Nanos Due() const { return latency_ <= 0 || held_ == 0 ? kNever : start_ + latency_; }

 private:
  Nanos latency_;
  Nanos start_ = 0;  // when the timer last started
  size_t held_ = 0;  // bytes in the chip after the last call
};

// Runs the camera on the line until a signal ends camsim or the line fails.
int Serve(camsim::CameraLine& camera, Terminal& line, const sigset_t& waitMask, Nanos ftdi) {
  const Nanos start = host::HostMonotonicNs();
  const auto now = [start] { return host::HostMonotonicNs() - start; };
  std::deque<WireChar> outgoing;  // due, not yet taken by the line
  size_t released = 0;            // of them, at the front, those the adapter has handed over
  FtdiPackets adapter(ftdi);
  std::vector<uint8_t> bytes;
  std::vector<WireChar> sent;
  bool sending = false;  // the camera sent something at the last look
  uint32_t told = 0;     // the receiving speed the camera was last told of

  while (!g_stop) {
    // Wait for the line, the camera's next event or a signal.
    const Nanos next = camera.NextEvent();
    const Nanos t = now();
    Nanos wait = next == kNever ? kIdleWait : std::min(next - t, kIdleWait);
    if (wait > 0 && sending) wait = std::max(wait, kOutputBatch);
    if (adapter.Due() != kNever) wait = std::min(wait, adapter.Due() - t);
    if (!line.connected()) {
      // A pty master reports POLLHUP all the time no one has the slave
      // open: wait for someone to open it, or in short steps where the
      // host cannot tell.
      struct pollfd p = {line.opens(), POLLIN, 0};
      if (line.opens() < 0) wait = std::min(wait, kReconnectStep);
      const struct timespec ts = Span(wait);
      host::HostWait(&p, line.opens() < 0 ? 0 : 1, &ts, &waitMask);
    } else {
      struct pollfd p = {line.fd(), static_cast<short>(POLLIN | (released == 0 ? 0 : POLLOUT)), 0};
      const struct timespec ts = Span(wait);
      host::HostWait(&p, 1, &ts, &waitMask);
    }
    if (g_stop) break;

    // What arrived, stamped with the time it was read and the speed the
    // program's end is set to.
    bytes.clear();
    line.Read(&bytes);
    if (line.failure()) break;
    const Nanos at = now();
    uint32_t baud, received;
    line.Speeds(&baud, &received);
    // On a pty camsim plays the wire, and a replay frames what it sends for
    // the program's end; a device's far end is its own.
    if (!line.device() && received != told) {
      camera.ReceiverSettings(received, kFormat8N1);
      told = received;
    }
    for (uint8_t b : bytes) {
      WireChar c;
      c.value = b;
      c.endNs = at;
      c.baud = baud;
      c.format = kFormat8N1;
      camera.Transmit(c);
    }

    // The camera runs up to now; what it has sent goes on the line. In the
    // middle of a run it runs a batch ahead, so that every character is on
    // the line by the time its stop bit is due: the program's end places
    // what it reads one character time after the one before, and one that
    // came late would push the rest of the run later with it. The first
    // character of a run goes out when it is due, not before.
    sent.clear();
    camera.Advance(sending ? at + kOutputBatch : at, sent);
    sending = !sent.empty();
    if (line.connected()) {
      outgoing.insert(outgoing.end(), sent.begin(), sent.end());
      released += adapter.Release(outgoing.size() - released, now());
      while (released > 0 && line.Write(outgoing.front(), received)) {
        outgoing.pop_front();
        --released;
      }
      if (line.failure()) break;
    }
    if (!line.connected()) {
      outgoing.clear();
      released = 0;
      adapter.Release(0, now());
    }
    if (outgoing.empty()) line.Follow(camera.Speed());
    if (line.failure() || camera.Failure()) break;
  }
  if (line.failure()) {
    fprintf(stderr, "%s\n", line.failure());
    return 1;
  }
  if (camera.Failure()) {
    fprintf(stderr, "camsim: %s\n", camera.Failure());
    return 1;
  }
  return 0;
}

// camsim --version: its name and the version of the package it comes in.
int PrintVersion() {
  if (printf("camsim %s\n", PICPULL_VERSION) < 0 || fflush(stdout) != 0) {
    fprintf(stderr, "camsim: cannot write the version: %s\n", strerror(errno));
    return 1;
  }
  return 0;
}

// A standard descriptor the caller closed is opened on /dev/null, so that
// neither the pty nor a log nor a card file takes its number and then
// receives what is meant for the console.
void OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null < 0) _exit(1);  // nowhere even to say so
    if (null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

int Run(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--version") == 0) return PrintVersion();
  // Several arguments count as if joined by commas.
  std::string text;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      fputs(kUsage, stdout);
      if (fflush(stdout) == 0 && !ferror(stdout)) return 0;
      fprintf(stderr, "camsim: write error on standard output: %s\n", strerror(errno));
      return 1;
    }
    if (i > 1) text += ',';
    text += argv[i];
  }
  camsim::CameraOptions options;
  if (const host::Result<> parsed = camsim::ParseCameraOptions(text, &options, camsim::OptionSet::kTool); !parsed) {
    fprintf(stderr, "camsim: %s\n%s", parsed.Reason().c_str(), kUsage);
    return 1;
  }
  // Without log=, a replay says on the standard error where the program
  // left the trace.
  const auto notice = [](const std::string& what) { fprintf(stderr, "camsim: %s\n", what.c_str()); };
  host::Result<std::unique_ptr<camsim::CameraLine>> camera = camsim::CreateCamera(options, notice);
  if (!camera) {
    fprintf(stderr, "camsim: %s\n", camera.Reason().c_str());
    return 1;
  }

  // The signals that end camsim are only taken while it waits, so that a
  // wait never misses one and the line is always put back in order.
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnStop;
  sigemptyset(&sa.sa_mask);
  sigset_t stopSignals, waitMask;
  sigemptyset(&stopSignals);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    host::HostSigaction(sig, &sa, nullptr);
    sigaddset(&stopSignals, sig);
  }
  sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigdelset(&waitMask, sig);

  Terminal line;
  const host::Result<> opened = options.device.empty() ? line.OpenPty() : line.OpenDevice(options.device);
  if (!opened) {
    fprintf(stderr, "%s\n", opened.Reason().c_str());
    return 1;
  }
  printf("%s\n", line.path().c_str());
  if (fflush(stdout) != 0) {
    // Nobody learns where to connect: no use serving.
    fprintf(stderr, "camsim: cannot write the path of the line on standard output: %s\n", strerror(errno));
    return 1;
  }
  return Serve(*camera.Value(), line, waitMask, options.ftdi);
}

}  // namespace

// Until the line is open there is nothing to put back: a stop signal ends
// camsim at once, with the status of a clean stop.
void StopWhileStarting(int) { _exit(0); }

int main(int argc, char** argv) {
  struct sigaction early;
  memset(&early, 0, sizeof early);
  early.sa_handler = StopWhileStarting;
  sigemptyset(&early.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) host::HostSigaction(sig, &early, nullptr);
  OpenClosedStandardDescriptors();
  // The standard library's containers fail only with std::bad_alloc.
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    fputs("camsim: out of memory\n", stderr);
    return 1;
  }
}
