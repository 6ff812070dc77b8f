// Programs the tests talk to while they run: a child process whose output
// is collected as it comes (on pipes, or on a pty that is its terminal, in
// the foreground or as a background job), and camsim serving a pty.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/programs.h"
#include "tests/support/run_program.h"

namespace testing_support {

inline int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// A child process the test talks to while it runs: its output is collected
// whenever the test waits for something.
class Child {
 public:
  struct Options {
    std::string dir;
    std::map<std::string, std::string> env;  // added to a minimal environment
    // A pty's two sides: the slave becomes the child's standard streams and
    // the controlling terminal of a session of its own; what the child
    // writes there is read from the master into out.
    int terminal = -1;
    int terminalMaster = -1;
    // With a terminal: the program runs as `program &` from an interactive
    // shell, in a process group of its own that is not the terminal's
    // foreground group. The child itself stands in for the shell: it leads
    // the session, holds the foreground, and waits for the program as a
    // shell waits for a job. A job that is stopped is killed, and the child
    // ends with kStoppedStatus + the stop signal. SIGUSR1 to the child
    // brings the job to the foreground, as fg would.
    bool background = false;
    // Without a terminal: a descriptor of the test's own (a pipe it fills
    // or leaves unread) that becomes the child's standard output and
    // standard error; the test reads it itself, and out and err stay empty.
    int output = -1;
  };

  static constexpr int kStoppedStatus = 100;

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {outFd_, errFd_})
      if (fd >= 0) close(fd);
  }

  bool Start(const std::string& path, const std::vector<std::string>& args, const Options& o) {
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (o.terminal < 0 && o.output < 0 && (pipe(out) != 0 || pipe(err) != 0)) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // A test that dies on its way takes the child with it, rather than
      // leave a camsim serving a pty for ever.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      ResetSignalsAsAShellDoes();
      if (o.terminal >= 0) {
        setsid();
        ioctl(o.terminal, TIOCSCTTY, 0);
        if (o.background) RunAsBackgroundJob(o.terminal);
        for (int fd = 0; fd < 3; ++fd) dup2(o.terminal, fd);
        close(o.terminal);
        close(o.terminalMaster);
      } else if (o.output >= 0) {
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(o.output, 1);
        dup2(o.output, 2);
        for (int fd : {null, o.output}) close(fd);
      } else {
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {null, out[0], out[1], err[0], err[1]}) close(fd);
      }
      if (!o.dir.empty() && chdir(o.dir.c_str()) != 0) _exit(126);
      std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/tmp"};
      for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
      for (const auto& [k, v] : o.env) env.push_back(k + "=" + v);
      std::vector<char*> envp, argv;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      std::string self = path;
      std::vector<std::string> copy = args;
      argv.push_back(self.data());
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execve(path.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    if (o.output >= 0) {
      // Nothing to collect.
    } else if (o.terminal < 0) {
      close(out[1]);
      close(err[1]);
      outFd_ = out[0];
      errFd_ = err[0];
    } else {
      outFd_ = dup(o.terminalMaster);
    }
    return true;
  }

  // Collects output until done() holds; false when it did not within
  // timeoutMs or the child ended first.
  bool Await(const std::function<bool()>& done, int timeoutMs) {
    const int64_t deadline = NowMs() + timeoutMs;
    while (!done()) {
      if (NowMs() > deadline || Exited()) return done();
      Pump(20);
    }
    return true;
  }

  // Whether it has not ended yet (without collecting its output).
  bool Running() { return !Exited(); }

  void Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }

  // Waits for the child to end, collecting what it still writes. Its exit
  // status (128 + signal number when a signal ended it), or -1 when it did
  // not end within timeoutMs (it is then killed).
  int Wait(int timeoutMs) {
    const int64_t deadline = NowMs() + timeoutMs;
    while (!Exited()) {
      if (NowMs() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
      }
      Pump(20);
    }
    // What was written before the end is still in the pipes or the pty.
    while (Pump(0)) {
    }
    return status_;
  }

  pid_t pid() const { return pid_ > 0 ? pid_ : exitedPid_; }

  std::string out;  // standard output, or everything written on the terminal
  std::string err;  // standard error, when not on a terminal

 private:
  // In the child, which leads the session of terminal and holds its
  // foreground: forks the job, which returns from here in a process group
  // of its own to exec the program; the child waits for it and ends.
  static void RunAsBackgroundJob(int terminal) {
    static volatile sig_atomic_t toForeground = 0;
    // Blocked until the wait, so that a SIGUSR1 sent early is not lost.
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, &old);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = [](int) { toForeground = 1; };
    sigaction(SIGUSR1, &sa, nullptr);
    const pid_t job = fork();
    if (job == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      setpgid(0, 0);
      signal(SIGUSR1, SIG_DFL);
      sigprocmask(SIG_SETMASK, &old, nullptr);
      return;
    }
    // Like the shell: the job's group is set from both sides, so that it
    // is in place whichever runs first.
    setpgid(job, job);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    for (;;) {
      int status = 0;
      const pid_t r = waitpid(job, &status, WUNTRACED);
      if (r < 0 && errno == EINTR) {
        if (toForeground) {
          toForeground = 0;
          tcsetpgrp(terminal, job);
        }
        continue;
      }
      if (r != job) _exit(127);
      if (WIFSTOPPED(status)) {
        kill(job, SIGKILL);
        waitpid(job, nullptr, 0);
        _exit(kStoppedStatus + WSTOPSIG(status));
      }
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
  }

  // Reads what is there, waiting up to ms for it; true if anything came.
  bool Pump(int ms) {
    struct pollfd fds[2];
    std::string* into[2];
    int n = 0;
    if (outFd_ >= 0) fds[n] = {outFd_, POLLIN, 0}, into[n++] = &out;
    if (errFd_ >= 0) fds[n] = {errFd_, POLLIN, 0}, into[n++] = &err;
    if (n == 0 || poll(fds, n, ms) <= 0) {
      if (n == 0 && ms > 0) usleep(ms * 1000);
      return false;
    }
    bool got = false;
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        into[i]->append(buf, static_cast<size_t>(r));
        got = true;
      } else if (fds[i].fd == errFd_) {
        close(errFd_);
        errFd_ = -1;
      } else {
        close(outFd_);
        outFd_ = -1;
      }
    }
    return got;
  }

  bool Exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    exitedPid_ = pid_;
    pid_ = -1;
    return true;
  }

  pid_t pid_ = -1;
  pid_t exitedPid_ = -1;
  int status_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
};

// camsim running in the background; path is the pty it serves.
struct Camsim {
  // Starts it and reads the path from the first line of its output. The
  // path is checked to be a pty, so that a program is never pointed at
  // the host's own serial port by mistake.
  bool Start(const std::vector<std::string>& options) {
    if (!child.Start(kCamsim, options, {})) return false;
    child.Await([&] { return child.out.find('\n') != std::string::npos; }, 20000);
    const size_t nl = child.out.find('\n');
    if (nl == std::string::npos) return false;
    path = child.out.substr(0, nl);
    return path.rfind("/dev/pts/", 0) == 0;
  }
  // Ends it as a user would; its exit status.
  int Stop() {
    child.Signal(SIGTERM);
    return child.Wait(10000);
  }

  Child child;
  std::string path;
};

}  // namespace testing_support
