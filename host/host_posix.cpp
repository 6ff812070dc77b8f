// The host services of host/host.h with only what POSIX, macOS and the
// BSDs document, for every host that is not Linux (and for Linux when
// built with PICPULL_PORTABLE_HOST, to show what those hosts meet).
//
// The wait. pselect sets the signal mask and waits in one step only where
// the kernel implements it; a C library that implements it as a mask
// change followed by select lets a signal that comes between the two wait
// the whole timeout. So the mask is changed here and the signals' handlers
// write a byte into a pipe of their own that every wait watches too: a
// signal that comes at any moment after the mask is lifted, before the
// wait has begun or during it, makes the pipe readable and ends the wait
// at once, on every POSIX host. select waits to the microsecond; a
// descriptor above FD_SETSIZE, which select cannot take, is waited for with
// poll, to the millisecond, never early.
#include <fcntl.h>
#include <pthread.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "host/host.h"

#ifdef PICPULL_FUNOPEN_FROM_LIBBSD
// A C library without funopen (glibc): libbsd gives it as the BSDs and
// macOS do.
#include <bsd/stdio.h>
#endif

namespace host {

namespace {

// Signals numbered above this get their handler as it is, and end no wait.
constexpr int kWakingSignals = 128;
// Without its pipe (no descriptor was left for it) a wait lasts at most
// this long, so that a signal is seen this late at worst.
constexpr int64_t kUnwokenStepNs = 10'000'000;
// The longest single wait: macOS's select takes no more than 10^8 seconds,
// and every caller waits again until its own deadline.
constexpr int64_t kLongestWaitNs = int64_t{86'400} * 1'000'000'000;

// The handlers HostSigaction installed, each called by WakingHandler.
void (*g_handlers[kWakingSignals])(int);
// The pipe every waking handler writes to; -1 until a handler is installed.
int g_wake[2] = {-1, -1};
bool g_wakeFailed = false;
// A byte went into the pipe since it was last emptied.
volatile sig_atomic_t g_wakePending = 0;

void WakingHandler(int sig) {
  const int saved = errno;
  if (sig > 0 && sig < kWakingSignals && g_handlers[sig]) g_handlers[sig](sig);
  if (g_wake[1] >= 0) {
    const char byte = 0;
    (void)!write(g_wake[1], &byte, 1);
  }
  g_wakePending = 1;
  errno = saved;
}

// A descriptor of the pipe, above the standard ones, close-on-exec and
// non-blocking (a handler never waits on a full pipe: one byte in it is
// all a wait needs).
int PrepareWakeEnd(int fd) {
  if (fd < 3) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    fd = moved;
    if (fd < 0) return -1;
  }
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void MakeWakePipe() {
  if (g_wake[0] >= 0 || g_wakeFailed) return;
  int fds[2];
  if (pipe(fds) != 0) {
    g_wakeFailed = true;
    return;
  }
  const int r = PrepareWakeEnd(fds[0]);
  const int w = PrepareWakeEnd(fds[1]);
  if (r < 0 || w < 0) {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
    g_wakeFailed = true;
    return;
  }
  g_wake[0] = r;
  g_wake[1] = w;
}

void EmptyWakePipe() {
  char bytes[64];
  while (read(g_wake[0], bytes, sizeof bytes) > 0) {
  }
  g_wakePending = 0;
}

int64_t SpanNs(const struct timespec& ts) {
  if (ts.tv_sec < 0) return 0;
  if (ts.tv_sec >= kLongestWaitNs / 1'000'000'000) return kLongestWaitNs;
  return std::max<int64_t>(0, static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
}

// poll over fds and the pipe (slot n when watched), to the millisecond
// rounded up; span < 0: no timeout.
int PollReady(struct pollfd* all, nfds_t count, int64_t span) {
  const int ms = span < 0 ? -1 : static_cast<int>(std::min<int64_t>((span + 999'999) / 1'000'000, INT_MAX));
  return poll(all, count, ms);
}

// select over the same, to the microsecond rounded up; -1 with EBADF also
// when a descriptor is beyond what select can take.
int SelectReady(struct pollfd* all, nfds_t count, int64_t span) {
  fd_set readable, writable;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  int top = -1;
  for (nfds_t i = 0; i < count; ++i) {
    const int fd = all[i].fd;
    all[i].revents = 0;
    if (fd < 0) continue;
    if (fd >= FD_SETSIZE) {
      errno = EBADF;
      return -1;
    }
    if (all[i].events & POLLIN) FD_SET(fd, &readable);
    if (all[i].events & POLLOUT) FD_SET(fd, &writable);
    top = std::max(top, fd);
  }
  struct timeval tv, *timeout = nullptr;
  if (span >= 0) {
    const int64_t us = (span + 999) / 1000;
    tv.tv_sec = static_cast<time_t>(us / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
    timeout = &tv;
  }
  const int r = select(top + 1, &readable, &writable, nullptr, timeout);
  if (r <= 0) return r;
  int ready = 0;
  for (nfds_t i = 0; i < count; ++i) {
    const int fd = all[i].fd;
    if (fd < 0) continue;
    if ((all[i].events & POLLIN) && FD_ISSET(fd, &readable)) all[i].revents |= POLLIN;
    if ((all[i].events & POLLOUT) && FD_ISSET(fd, &writable)) all[i].revents |= POLLOUT;
    if (all[i].revents) ++ready;
  }
  return ready;
}

// The most descriptors a caller waits on at once, beside the pipe.
constexpr nfds_t kMaxWaited = 8;

}  // namespace

int HostSigaction(int sig, const struct sigaction* action, struct sigaction* old) {
  if (!action || (action->sa_flags & SA_SIGINFO) || action->sa_handler == SIG_DFL ||
      action->sa_handler == SIG_IGN || sig <= 0 || sig >= kWakingSignals)
    return sigaction(sig, action, old);
  MakeWakePipe();
  g_handlers[sig] = action->sa_handler;
  struct sigaction waking = *action;
  waking.sa_handler = WakingHandler;
  return sigaction(sig, &waking, old);
}

int HostWait(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask) {
  if (n > kMaxWaited) {
    errno = EINVAL;
    return -1;
  }
  int64_t span = timeout ? SpanNs(*timeout) : -1;
  const bool wakes = g_wake[0] >= 0;
  if (!wakes && g_wakeFailed && (span < 0 || span > kUnwokenStepNs)) span = kUnwokenStepNs;
  // The caller holds back the signals this wait lets in and has looked at
  // what their handlers set since: a byte they left in the pipe is stale.
  if (wakes && g_wakePending) EmptyWakePipe();
  struct pollfd all[kMaxWaited + 1];
  std::copy(fds, fds + n, all);
  nfds_t count = n;
  if (wakes) all[count++] = {g_wake[0], POLLIN, 0};

  sigset_t outside;
  pthread_sigmask(SIG_SETMASK, mask, &outside);
  int r = SelectReady(all, count, span);
  if (r < 0 && errno == EBADF) r = PollReady(all, count, span);
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &outside, nullptr);

  bool signalled = r < 0 && error == EINTR;
  if (wakes && (all[n].revents || g_wakePending)) {
    EmptyWakePipe();
    signalled = true;
  }
  int ready = 0;
  for (nfds_t i = 0; i < n; ++i) {
    fds[i].revents = r < 0 ? 0 : all[i].revents;
    if (fds[i].revents) ++ready;
  }
  if (ready > 0) return ready;
  if (signalled) {
    errno = EINTR;
    return -1;
  }
  if (r < 0) {
    errno = error;
    return -1;
  }
  return 0;
}

void AskForExactTimers() {}

void ReleaseFreeHeap() {}

std::vector<std::string> HostSerialDevices() { return SerialDevicesByName("/dev"); }

HostConsole HostConsoleOf(dev_t rdev) {
  // Device numbers differ between hosts: the device is looked for among
  // the consoles' names, the system console's and Linux's virtual ones.
  const auto isDevice = [rdev](const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev;
  };
  if (isDevice("/dev/console")) return {HostConsole::kSystem, 0};
  for (unsigned int n = 0; n < 64; ++n)
    if (isDevice("/dev/tty" + std::to_string(n))) return {HostConsole::kVirtual, n};
  return {};
}

namespace {

int StreamWrite(void* cookie, const char* text, int size) {
  const WriteStream& s = *static_cast<WriteStream*>(cookie);
  if (size > 0) s.write(s.cookie, text, static_cast<size_t>(size));
  return size;
}

}  // namespace

// POSIX has no event for a file being opened.
Result<int> HostWatchOpens(const std::string& path) {
  return OsFailure(ENOSYS, "cannot watch " + path + " for opens on this host");
}

FILE* OpenWriteStream(WriteStream* stream) { return funopen(stream, nullptr, StreamWrite, nullptr, nullptr); }

}  // namespace host
