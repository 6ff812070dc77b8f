#include "host/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host.h"

namespace host {

volatile sig_atomic_t g_sigint = 0;
volatile sig_atomic_t g_terminate = 0;

namespace {

// Terminating signals that are sent, not raised by a fault; SIGXFSZ is not
// among them, since it is ignored (see PrepareProcess).
constexpr int kSentSignals[] = {
    SIGHUP,  SIGTERM, SIGQUIT, SIGPIPE, SIGALRM,  SIGUSR1, SIGUSR2, SIGPROF, SIGVTALRM, SIGXCPU,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

sigset_t g_caught;
bool g_caughtReady = false;

}  // namespace

const sigset_t& CaughtSignals() {
  if (!g_caughtReady) {
    sigemptyset(&g_caught);
    g_caughtReady = true;
  }
  return g_caught;
}

bool CatchUnlessIgnored(int sig, HostSignalHandler handler, int flags) {
  struct sigaction old;
  if (sigaction(sig, nullptr, &old) != 0) return false;
  if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) return false;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sa.sa_flags = flags;
  sigemptyset(&sa.sa_mask);
  if (HostSigaction(sig, &sa, nullptr) != 0) return false;
  CaughtSignals();
  sigaddset(&g_caught, sig);
  return true;
}

void CatchTerminatingSignals(HostSignalHandler handler) {
  for (int sig : kSentSignals) CatchUnlessIgnored(sig, handler);
#ifdef SIGRTMIN
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) CatchUnlessIgnored(sig, handler);
#endif
}

void PrepareHostProcess() {
  // A standard descriptor that was closed would be taken by the next file
  // the program opens: a picture's temporary file as the standard output
  // would get the write marks, a serial device as the standard input would
  // have the camera's bytes read as keys. Each one closed is opened on
  // /dev/null, in order, so that open returns that very descriptor.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null < 0) {
      // Nowhere to say so, if it was the standard error stream.
      fprintf(stderr, "picpull: cannot open /dev/null for descriptor %d: %s\n", fd, strerror(errno));
      _exit(1);
    }
    if (null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
  // Past a file-size limit a write then fails with EFBIG, and takes the way
  // of every failed write, instead of the process being killed with a
  // temporary file left behind.
  signal(SIGXFSZ, SIG_IGN);
  // A job in the background is never stopped for the terminal: it leaves
  // the terminal's settings alone there and reads no keys (see
  // KeyboardSource), and what it writes goes out even with tostop set.
  signal(SIGTTOU, SIG_IGN);
  signal(SIGTTIN, SIG_IGN);
}

}  // namespace host
