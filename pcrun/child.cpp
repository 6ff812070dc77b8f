/*
 * Launches child processes over pipes, reads their output and turns the way they ended into one
 * status number. Start hands the caller a pid and the read ends of the pipes, which stay the
 * caller's to close. ReadLine and ReadAll drain those ends, and Stop or Reap collects the pid.
 */
#include "pcrun/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pcrun {

bool Start(const std::vector<std::string>& args, bool captureErr, Child* child) {
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  // What this made so far, closed when a later step fails; errno kept.
  const auto fail = [&] {
    const int error = errno;
    for (int fd : {out[0], out[1], err[0], err[1]})
      if (fd >= 0) close(fd);
    errno = error;
    return false;
  };
  if (pipe2(out, O_CLOEXEC) != 0) return fail();
  if (captureErr && pipe2(err, O_CLOEXEC) != 0) return fail();
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return fail();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl; a changed parent pid shows that
    // it was already gone.
    if (getppid() != parent) _exit(127);
    dup2(out[1], 1);
    if (captureErr) dup2(err[1], 2);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, 0);
    // The child has exactly 0, 1 and 2, whatever pcrun itself was handed.
    if (close_range(3, ~0U, 0) != 0) {
      const long most = sysconf(_SC_OPEN_MAX);
      for (long fd = 3; fd < (most > 0 && most < 65536 ? most : 65536); ++fd) close(static_cast<int>(fd));
    }
    // As a shell would start it, whatever pcrun was handed or set.
    for (int sig : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
    // The mask of blocked signals survives exec, so one inherited from pcrun could keep SIGTERM
    // from the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    fprintf(stderr, "pcrun: cannot start %s: %s\n", argv[0], strerror(errno));
    _exit(127);
  }
  // While the parent held a write end, reading the pipe would never come to its end.
  close(out[1]);
  if (captureErr) close(err[1]);
  child->pid = pid;
  child->out = out[0];
  child->err = captureErr ? err[0] : -1;
  return true;
}

int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Polls every 10 ms: graceMs 0 skips the loop and signals at once, 5000 allows up to 500 polls.
int Stop(pid_t pid, int graceMs, int sig) {
  for (int waited = 0; waited < graceMs; waited += 10) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 && errno != EINTR) break;
    usleep(10'000);
  }
  kill(pid, sig);
  return Reap(pid);
}

// Reads single bytes so that what follows the line stays in fd for the next reader. An empty
// result can mean a blank line, the end or a read error.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  for (;;) {
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return line;
    line += c;
  }
}

std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace pcrun
