#include "bench/jobs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "bench/table.h"
#include "host/host.h"
#include "tests/support/run_program.h"

extern char** environ;

namespace bench {

namespace {

// How long camsim may take to print the path of its pty.
constexpr Nanos kCamsimStartLimit = 10 * kSecond;

Nanos FromTimeval(const struct timeval& tv) {
  return static_cast<Nanos>(tv.tv_sec) * kSecond + static_cast<Nanos>(tv.tv_usec) * 1000;
}

// The environment of every child: ours without any PICPULL_ variable, plus
// what the run sets.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (strncmp(*e, "PICPULL_", 8) != 0) env.emplace_back(*e);
  }
  for (const auto& [key, value] : set) env.push_back(key + "=" + value);
  return env;
}

struct Spawn {
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string dir;        // working folder
  int stdinFd = -1;       // -1: /dev/null
  int stdoutFd = -1;      // -1: dir/stdout.txt
  std::string stdoutPath;
  std::string stderrPath;
  int traceFd = -1;       // becomes fd 3 when set
};

// Starts a child; its pid, or -1. Every descriptor of ours is close-on-exec.
pid_t Start(const Spawn& s) {
  const testing_support::Exec exec(s.path, s.args, s.env);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // The child: only async-signal-safe calls from here on. Exec gives it
  // every signal at its default, as a shell would: the bench ignores
  // SIGPIPE and catches SIGCHLD, SIGINT and SIGTERM.
  if (chdir(s.dir.c_str()) != 0) _exit(126);
  const int in = s.stdinFd >= 0 ? s.stdinFd : open("/dev/null", O_RDONLY);
  const int out = s.stdoutFd >= 0 ? s.stdoutFd : open(s.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = open(s.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0 || err < 0) _exit(126);
  if (s.traceFd >= 0 && dup2(s.traceFd, 3) < 0) _exit(126);
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
  exec.InChild();
}

std::string StatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Starts camsim on a card and reads the pty it serves from its first line.
bool StartCamsim(const std::string& dir, const Card& card, int packet, Camsim* cam, std::string* why) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + strerror(errno);
    return false;
  }
  Spawn s;
  s.path = CAMSIM_PATH;
  s.args = {"card=" + card.dir, "packet=" + std::to_string(packet)};
  s.env = ChildEnvironment({});
  s.dir = dir;
  s.stdoutFd = out[1];
  s.stderrPath = dir + "/camsim-stderr.txt";
  cam->pid = Start(s);
  close(out[1]);
  std::string line;
  const Nanos limit = host::HostMonotonicNs() + kCamsimStartLimit;
  while (line.find('\n') == std::string::npos) {
    const Nanos left = limit - host::HostMonotonicNs();
    struct pollfd p = {out[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left / kMillisecond) + 1) <= 0) break;
    char buf[256];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  line = line.substr(0, line.find('\n'));
  // Nothing but a device path will do: an empty PICPULL_COM1 would send
  // the program to the host's own serial port.
  if (cam->pid < 0 || line.rfind("/dev/", 0) != 0) {
    *why = "camsim printed no pty (" + ReadText(s.stderrPath) + ")";
    return false;
  }
  // The program opens the pty itself, as a user's would: how soon camsim
  // notices is part of what the timeline measures.
  cam->pty = line;
  return true;
}

void StopCamsim(Camsim* cam) {
  if (cam->pid <= 0) return;
  kill(cam->pid, SIGTERM);
  int status;
  while (waitpid(cam->pid, &status, 0) < 0 && errno == EINTR) {
  }
  cam->pid = -1;
}

bool Launch(Job* job) {
  if (!MakeDir(job->dir)) {
    job->result.why = "cannot make " + job->dir;
    return false;
  }
  std::map<std::string, std::string> env;
  if (job->realTime) {
    std::string why;
    if (!StartCamsim(job->dir, *job->card, job->packet, &job->camsim, &why)) {
      job->result.why = why;
      return false;
    }
    env["PICPULL_COM1"] = job->camsim.pty;
  } else {
    env["PICPULL_COM1"] = "camera";
    env["PICPULL_CAMERA"] = "card=" + job->card->dir + ",packet=" + std::to_string(job->packet);
  }
  // The keyboard: a terminal nobody types at (a pseudo-terminal's slave
  // side; a standard input that is no terminal is never read).
  int keys[2] = {posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), -1};
  if (keys[0] >= 0 && grantpt(keys[0]) == 0 && unlockpt(keys[0]) == 0 && ptsname(keys[0]))
    keys[1] = open(ptsname(keys[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (keys[1] < 0) {
    job->result.why = std::string("pseudo-terminal: ") + strerror(errno);
    if (keys[0] >= 0) close(keys[0]);
    return false;
  }
  std::swap(keys[0], keys[1]);  // the slave side is the program's, the master ours
  Spawn s;
  s.path = job->program->path;
  s.args = job->args;
  s.dir = job->dir;
  s.stdinFd = keys[0];
  s.stdoutPath = job->dir + "/stdout.txt";
  s.stderrPath = job->dir + "/stderr.txt";
  int trace[2] = {-1, -1};
  if (job->trace) {
    if (pipe2(trace, O_CLOEXEC) != 0) {
      job->result.why = std::string("pipe: ") + strerror(errno);
      return false;
    }
    // The program opens the trace by name: its fd 3, the pipe's write end.
    env["PICPULL_TRACE"] = "/dev/fd/3";
    s.traceFd = trace[1];
    // Only the last character's time matters.
    job->traceStream = testing_support::TraceStream(
        [job](const testing_support::TraceChar& c) { job->result.machine = c.us * 1000; },
        [job](const std::string& line) {
          if (job->badTraceLine.empty()) job->badTraceLine = line.empty() ? "(an empty line)" : line;
        });
  }
  s.env = ChildEnvironment(env);
  job->started = host::HostMonotonicNs();
  job->pid = Start(s);
  close(keys[0]);
  job->keyboard = keys[1];
  if (job->trace) {
    close(trace[1]);
    job->traceRead = trace[0];
  }
  if (job->pid < 0) {
    job->result.why = std::string("fork: ") + strerror(errno);
    return false;
  }
  return true;
}

// Reads what the trace has; false at its end.
bool DrainTrace(Job* job) {
  char buf[1 << 16];
  const ssize_t n = read(job->traceRead, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  job->traceStream.Feed(buf, static_cast<size_t>(n));
  return true;
}

void Finish(Job* job, int status, const struct rusage& usage) {
  Result& r = job->result;
  r.wall = host::HostMonotonicNs() - job->started;
  r.cpu = FromTimeval(usage.ru_utime) + FromTimeval(usage.ru_stime);
  r.maxRssKiB = usage.ru_maxrss;  // kilobytes on Linux
  r.wakeUps = usage.ru_nvcsw;
  job->pid = -1;
  close(job->keyboard);
  job->keyboard = -1;
  StopCamsim(&job->camsim);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    r.why = job->program->name + std::string(" ended with ") + StatusText(status) + ": " +
            ReadText(job->dir + "/stderr.txt");
    return;
  }
  if (job->args.empty() && !Downloaded(job->dir, *job->card, &r.why)) return;
  if (!job->badTraceLine.empty()) {
    r.why = "the trace has a line that is no character on the wire: " + job->badTraceLine;
    return;
  }
  if (job->trace && r.machine <= 0) {
    r.why = "the trace has no last line";
    return;
  }
  r.ok = true;
}

// Written to when a child ends, so that the wait for the jobs wakes at
// once and the wall time of each is taken when it ends.
int g_childEnded[2] = {-1, -1};
void OnChild(int) {
  const int saved = errno;
  const char c = 0;
  [[maybe_unused]] const ssize_t n = write(g_childEnded[1], &c, 1);
  errno = saved;
}

// Ctrl-C or SIGTERM: the runs are ended and the folder removed.
volatile sig_atomic_t g_stop = 0;
void OnStop(int sig) {
  g_stop = sig;
  OnChild(sig);
}

}  // namespace

bool InstallSignals() {
  // A child that dies leaves a pipe with no reader; that is an error to
  // see, not a reason to die.
  signal(SIGPIPE, SIG_IGN);
  if (pipe2(g_childEnded, O_CLOEXEC | O_NONBLOCK) != 0) {
    fprintf(stderr, "picpull-bench: pipe: %s\n", strerror(errno));
    return false;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnChild;
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGCHLD, &sa, nullptr);
  sa.sa_handler = OnStop;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return true;
}

int StopSignal() { return g_stop; }

Nanos WakeUpCost() {
  const pid_t pid = fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    for (int i = 0; i < kWakeCostWaits; ++i) {
      const struct timespec ts = {0, 2 * kMillisecond};
      ppoll(nullptr, 0, &ts, &none);
    }
    _exit(0);
  }
  if (pid < 0) return 0;
  int status;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 0;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  return (FromTimeval(usage.ru_utime) + FromTimeval(usage.ru_stime)) / kWakeCostWaits;
}

void RunAll(std::vector<Job*> jobs, Nanos limit) {
  std::vector<Job*> running;
  for (Job* job : jobs) {
    if (Launch(job)) {
      running.push_back(job);
    } else {
      if (job->pid > 0) {
        kill(job->pid, SIGKILL);
        waitpid(job->pid, nullptr, 0);
      }
      if (job->keyboard >= 0) close(job->keyboard);
      if (job->traceRead >= 0) close(job->traceRead);
      StopCamsim(&job->camsim);
    }
  }
  const Nanos deadline = host::HostMonotonicNs() + limit;
  bool killed = false;
  while (!running.empty()) {
    std::vector<struct pollfd> fds = {{g_childEnded[0], POLLIN, 0}};
    for (Job* job : running)
      if (job->traceRead >= 0) fds.push_back({job->traceRead, POLLIN, 0});
    poll(fds.data(), fds.size(), 100);
    char drained[64];
    while (read(g_childEnded[0], drained, sizeof drained) > 0) {
    }
    for (size_t i = 0; i < running.size();) {
      Job* job = running[i];
      // A program blocks once its trace pipe is full: read it as it comes.
      if (job->traceRead >= 0) {
        struct pollfd p = {job->traceRead, POLLIN, 0};
        bool open = true;
        while (open && poll(&p, 1, 0) > 0) open = DrainTrace(job);
        if (!open) {
          close(job->traceRead);
          job->traceRead = -1;
        }
      }
      int status;
      struct rusage usage;
      if (wait4(job->pid, &status, WNOHANG, &usage) == job->pid) {
        if (job->traceRead >= 0) {
          // The program has ended: the rest of its trace is in the pipe.
          while (DrainTrace(job)) {
          }
          close(job->traceRead);
          job->traceRead = -1;
        }
        Finish(job, status, usage);
        if (killed) job->result = Result{false, "took longer than " + Seconds(limit) + " s"};
        running.erase(running.begin() + static_cast<long>(i));
        continue;
      }
      ++i;
    }
    if (g_stop) {
      for (Job* job : running) kill(job->pid, SIGKILL);
    } else if (!killed && host::HostMonotonicNs() > deadline) {
      killed = true;
      for (Job* job : running) kill(job->pid, SIGKILL);
    }
  }
}

}  // namespace bench
