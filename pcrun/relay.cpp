#include "pcrun/relay.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "barepc/channel_format.h"

namespace pcrun {

namespace {

constexpr uint8_t kCtrlC = 0x03;
// Far past the longest the program itself stays silent (docs/bare-pc.md).
constexpr long kDefaultSilenceSeconds = 600;
// The paced channel: 10 bits a byte at the channel's speed, and what may
// come at once after a pause (a 16550's FIFO and then some).
constexpr wire::Nanos kPacedByte = 10 * 1'000'000'000LL / barepc::channel::kSerialChannelBaud;
constexpr wire::Nanos kPacedBurst = 64 * kPacedByte;

volatile sig_atomic_t g_interrupts = 0;
volatile sig_atomic_t g_terminate = 0;
void OnInterrupt(int) { g_interrupts = g_interrupts + 1; }
void OnTerminate(int sig) { g_terminate = sig; }

wire::Nanos Monotonic() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<wire::Nanos>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Whether fd has something to read (or its end) within ms.
bool Readable(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  int r;
  while ((r = poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  return r > 0;
}

// Reads what is waiting on fd without waiting, into the collector.
void Drain(int fd, Collector* collector) {
  uint8_t chunk[65536];
  while (Readable(fd, 0)) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0 || !collector->Take(chunk, static_cast<size_t>(got))) return;
  }
}

// The variable's number of seconds (fallback if unset) as nanoseconds, or
// false with a message.
bool Bound(const char* variable, long fallback, wire::Nanos* bound) {
  const char* text = getenv(variable);
  long seconds = fallback;
  if (text && *text) {
    char* end = nullptr;
    errno = 0;
    seconds = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || seconds < 0 || seconds > 1'000'000'000) {
      fprintf(stderr, "pcrun: %s: '%s' is not a number of seconds\n", variable, text);
      return false;
    }
  }
  *bound = static_cast<wire::Nanos>(seconds) * 1'000'000'000;
  return true;
}

}  // namespace

bool Bounds(long bootFallback, Channel* channel) {
  return Bound("PICPULL_PC_TIMEOUT", kDefaultSilenceSeconds, &channel->silence) &&
         Bound("PICPULL_PC_BOOT_TIMEOUT", bootFallback, &channel->boot);
}

void InstallSignals(bool typeCtrlC, sigset_t* waitMask) {
  // A console that is gone or a file too large for the disk must not end
  // pcrun half-way: the files it is storing would be lost with it.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  struct sigaction sa = {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = typeCtrlC ? OnInterrupt : OnTerminate;
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = OnTerminate;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&handled, sig);
  sigprocmask(SIG_BLOCK, &handled, waitMask);
}

End Run(const Channel& channel, Collector* collector, Keyboard* keyboard, const sigset_t* waitMask) {
  int typed = 0;
  const wire::Nanos began = Monotonic();
  wire::Nanos heard = began;
  // Paced: the time by which the line would have carried what was read.
  wire::Nanos carried = began;
  for (;;) {
    if (g_terminate) return End::kSignal;
    if (keyboard) {
      for (; typed < g_interrupts; ++typed) keyboard->Type(kCtrlC);
    }
    wire::Nanos now = Monotonic();
    size_t allowed = 65536;
    if (channel.paced) {
      if (carried < now - kPacedBurst) carried = now - kPacedBurst;
      allowed = static_cast<size_t>((now - carried) / kPacedByte);
    }
    std::vector<struct pollfd> fds = {{channel.fd, static_cast<short>(allowed > 0 ? POLLIN : 0), 0}};
    if (channel.machine >= 0) fds.push_back({channel.machine, POLLIN, 0});
    const size_t ownFds = fds.size();
    if (keyboard) keyboard->Watch(&fds);
    // The signals are blocked but while waiting here, so none slips in
    // between the checks above and the wait.
    now = Monotonic();
    int ms = keyboard ? keyboard->TimeoutMs(now) : -1;
    // Before the start frame the boot's bound runs, after it the silence's.
    const wire::Nanos since = collector->started() ? heard : began;
    const wire::Nanos bound = collector->started() ? channel.silence : channel.boot;
    if (bound > 0) {
      if (now - since >= bound) return collector->started() ? End::kSilent : End::kNoStart;
      const int left = static_cast<int>((since + bound - now + 999'999) / 1'000'000);
      if (ms < 0 || left < ms) ms = left;
    }
    if (allowed == 0) {
      const int next = static_cast<int>((carried + kPacedByte - now + 999'999) / 1'000'000);
      if (ms < 0 || next < ms) ms = next;
    }
    const struct timespec span = {ms / 1000, (ms % 1000) * 1'000'000L};
    if (ppoll(fds.data(), fds.size(), ms < 0 ? nullptr : &span, waitMask) < 0 && errno != EINTR) return End::kChannelEnded;
    if (fds[0].revents && allowed > 0) {
      uint8_t chunk[65536];
      const ssize_t got = read(channel.fd, chunk, std::min(sizeof chunk, allowed));
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) return End::kChannelEnded;
      heard = Monotonic();
      carried += got * kPacedByte;
      const bool wasStarted = collector->started();
      if (!collector->Take(chunk, static_cast<size_t>(got))) return End::kBroken;
      if (keyboard && !wasStarted && collector->started()) keyboard->Start(heard);
      if (collector->exited()) return End::kExited;
    }
    if (ownFds > 1 && fds[1].revents) {
      char discard[4096];
      const ssize_t got = read(channel.machine, discard, sizeof discard);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        // QEMU has ended: what it wrote before it did is still on its way.
        Drain(channel.fd, collector);
        return collector->exited() ? End::kExited : End::kMachineEnded;
      }
    }
    if (keyboard) keyboard->Serve(std::vector<struct pollfd>(fds.begin() + static_cast<long>(ownFds), fds.end()), Monotonic());
  }
}

int EndBySignal(const sigset_t* waitMask) {
  signal(g_terminate, SIG_DFL);
  sigprocmask(SIG_SETMASK, waitMask, nullptr);
  raise(g_terminate);
  return 128 + g_terminate;
}

void SaySilent(wire::Nanos bound, const std::string& from) {
  fprintf(stderr,
          "pcrun: nothing came from %s for %lld s, so the run was ended (PICPULL_PC_TIMEOUT sets how long it may "
          "stay silent)\n",
          from.c_str(), static_cast<long long>(bound / 1'000'000'000));
}

void SayNoStart(wire::Nanos bound, const std::string& where) {
  fprintf(stderr,
          "pcrun: the bare PC did not start%s within %lld s, so the run was ended (PICPULL_PC_BOOT_TIMEOUT sets how "
          "long it may take)\n",
          where.c_str(), static_cast<long long>(bound / 1'000'000'000));
}

}  // namespace pcrun
