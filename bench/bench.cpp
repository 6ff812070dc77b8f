// picpull-bench: the figures bench/run prints, each a ratio of two things
// measured in the same run.
//
//   picpull-bench [--quick]
//
// It makes its memory cards (blobs: the camera does not look inside a
// picture) and runs the three programs against them in a temporary folder
// it removes afterwards:
//
//  - the protocol's timeline: a download on the virtual clock, whose
//    machine time (the last line of its trace) is exactly the pauses and
//    character times the protocol asks for;
//  - the same download in real time, from camsim over a pty: wall time
//    against that timeline, and the program's CPU time against its wall
//    time; on the timeline card and on a short one, where what every run
//    costs once weighs more;
//  - a large card on the virtual clock: machine time simulated per CPU
//    second (CPU from runs without the trace, since writing it costs CPU,
//    the median of kSimulationRuns with their spread; machine time from a
//    run with it, the same on a deterministic clock),
//    and the peak resident set against the largest object on the card
//    (and, for the program without the camera in its process, the same
//    in the real-time runs);
//  - one picture in real time at three packet sizes: payload bytes per
//    second against the line rate;
//  - a card of many tiny pictures, loaded by the camera in the program's
//    process (the program asks only for the count): the peak resident set
//    it adds for each picture beside its thumbnail;
//  - what one timed wake-up costs the host, and the share of a core the
//    real-time runs' wake-ups alone take at that cost;
//  - the short card in real time through an FTDI adapter's receive path
//    (camsim ftdi=16, the driver's default latency timer) against the
//    same without it (bench/ftdi_timeline.cpp).
//
// The virtual-clock runs go one at a time. The real-time runs, which
// mostly sleep, go together: first the three timeline runs, then the three
// short-card runs, then the nine efficiency runs, each program with a
// camsim of its own that it opens as a user's program would, and each
// measures only its own process. Every program runs with PICPULL_COM1 set, so none
// ever opens a serial port of the host.
//
// Exit status 0 when every run completed and downloaded the card byte for
// byte, whatever the figures; 1 otherwise; 128 + the signal when stopped
// by SIGINT or SIGTERM (the runs are ended and the folder removed).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/ftdi_timeline.h"
#include "bench/trace_decode.h"
#include "host/host.h"
#include "tests/support/run_program.h"
#include "tests/support/trace.h"

extern char** environ;

namespace {

using Nanos = int64_t;
constexpr Nanos kMillisecond = 1'000'000;
constexpr Nanos kSecond = 1000 * kMillisecond;
constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;

// How many times the large card is downloaded for the simulation speed.
constexpr int kSimulationRuns = 5;
// What the camera sends per data packet unless told otherwise.
constexpr int kDefaultPacket = 2048;
// How long camsim may take to print the path of its pty.
constexpr Nanos kCamsimStartLimit = 10 * kSecond;

struct Program {
  const char* name;
  const char* path;
  int64_t baud;  // the link speed after the switch
  Nanos step;    // the pause between protocol steps
};
const Program kPrograms[] = {
    {"picpull57", PICPULL57_PATH, 57600, 20 * kMillisecond},
    {"picpull115", PICPULL115_PATH, 115200, 20 * kMillisecond},
    {"picpull38", PICPULL38_PATH, 38400, 30 * kMillisecond},
};
const Program& kFastest = kPrograms[1];

Nanos FromTimeval(const struct timeval& tv) {
  return static_cast<Nanos>(tv.tv_sec) * kSecond + static_cast<Nanos>(tv.tv_usec) * 1000;
}

// a / b with `decimals` decimals, rounded, from integers only; a >= 0,
// b > 0, b * 10^decimals below 2^63 (a is split at b, so nothing larger is
// ever multiplied).
std::string Ratio(int64_t a, int64_t b, int decimals) {
  int64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  const int64_t scaled = a / b * scale + (a % b * scale + b / 2) / b;
  const int64_t whole = scaled / scale;
  const int64_t part = scaled % scale;
  char text[64];
  if (decimals == 0) {
    snprintf(text, sizeof text, "%" PRId64, whole);
  } else {
    snprintf(text, sizeof text, "%" PRId64 ".%0*" PRId64, whole, decimals, part);
  }
  return text;
}

// Seconds with three decimals.
std::string Seconds(Nanos ns) { return Ratio(ns, kSecond, 3); }

// -- Files ------------------------------------------------------------------

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  bytes->clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes->insert(bytes->end(), buf, buf + n);
  const bool ok = !ferror(f);
  fclose(f);
  return ok;
}

std::string ReadText(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (!ReadFile(path, &bytes)) return "";
  return std::string(bytes.begin(), bytes.end());
}

bool MakeDir(const std::string& path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

// -- Cards ------------------------------------------------------------------

struct Card {
  std::string dir;
  std::vector<int64_t> sizes;  // of its pictures, in order
  int64_t Bytes() const {
    int64_t total = 0;
    for (int64_t s : sizes) total += s;
    return total;
  }
  int64_t Largest() const {
    int64_t most = 0;
    for (int64_t s : sizes) most = s > most ? s : most;
    return most;
  }
};

// A card of blobs of the given sizes, pic01.jpg, pic02.jpg, ... Their bytes
// come from a fixed generator, so every run serves the same card.
bool MakeCard(const std::string& dir, const std::vector<int64_t>& sizes, Card* card) {
  if (!MakeDir(dir)) return false;
  uint64_t state = 0x9E3779B97F4A7C15ull ^ sizes.size();
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<uint8_t> bytes(static_cast<size_t>(sizes[i]));
    for (uint8_t& b : bytes) {
      // xorshift64*: noise, as compressed picture data looks.
      state ^= state >> 12;
      state ^= state << 25;
      state ^= state >> 27;
      b = static_cast<uint8_t>((state * 0x2545F4914F6CDD1Dull) >> 56);
    }
    char name[32];
    snprintf(name, sizeof name, "/pic%02zu.jpg", i + 1);
    if (!WriteFile(dir + name, bytes)) return false;
  }
  card->dir = dir;
  card->sizes = sizes;
  return true;
}

// Whether dir holds the card's pictures as the programs name them, byte
// for byte.
bool Downloaded(const std::string& dir, const Card& card, std::string* why) {
  for (size_t i = 0; i < card.sizes.size(); ++i) {
    char name[32];
    snprintf(name, sizeof name, "/pic%05zu.jpg", i + 1);
    char source[32];
    snprintf(source, sizeof source, "/pic%02zu.jpg", i + 1);
    std::vector<uint8_t> got, want;
    if (!ReadFile(dir + name, &got)) {
      *why = std::string(name + 1) + " is missing";
      return false;
    }
    if (!ReadFile(card.dir + source, &want) || got != want) {
      *why = std::string(name + 1) + " differs from the card";
      return false;
    }
  }
  return true;
}

// -- The protocol's minimum ----------------------------------------------------

// The shortest a download of every picture of a card can take by the
// protocol alone, worked out from the card: every character takes its ten
// bits at its speed, every byte sent is preceded by 2 ms, every step pause
// is taken, and the camera answers the moment a request's last character
// has arrived. The result is when the last character of the run ends,
// which is what the last line of a trace tells of a download.
class ProtocolMinimum {
 public:
  ProtocolMinimum(const Program& p, int packet) : program_(p), packet_(packet) {}

  Nanos Download(const Card& card) {
    // The speed switch at 19200 baud; the camera answers the second speed
    // request at 19200, then both ends move to the program's speed.
    Wake();
    Set();
    Wake();
    Set();
    baud_ = program_.baud;
    // The page count, its ACK, and a pause of length 0.
    Exchange(8, 10);
    Send(1);
    for (int64_t size : card.sizes) Picture(size);
    return lastEnd_;
  }

 private:
  Nanos CharTime() const { return 10 * kSecond / baud_; }
  void Pause() { now_ += program_.step; }
  // count bytes, each 2 ms after the one before was handed over; returns
  // when the last one has left the line.
  Nanos Send(int count) {
    Nanos end = now_;
    for (int i = 0; i < count; ++i) {
      now_ += 2 * kMillisecond;
      end = now_ + CharTime();
    }
    lastEnd_ = std::max(lastEnd_, end);
    return end;
  }
  // The camera's answer of count bytes, from `from` on, back to back.
  void Answer(Nanos from, int64_t count) {
    arrived_ = from + count * CharTime();
    lastEnd_ = std::max(lastEnd_, arrived_);
  }
  // Reading what has been answered: no sooner than it has all arrived.
  void Read() { now_ = std::max(now_, arrived_); }
  // A request, a pause, its answer read, a pause.
  void Exchange(int request, int answer) {
    Answer(Send(request), answer);
    Pause();
    Read();
    Pause();
  }
  void Wake() {
    Answer(Send(1), 1);
    Pause();
    Read();
  }
  void Set() { Exchange(12, 1); }
  void Picture(int64_t size) {
    Wake();
    Set();
    Exchange(8, 10);  // the status register
    Send(1);          // its ACK
    Pause();
    Set();            // the picture selected
    Answer(Send(8), 10);  // the size register
    Pause();
    Read();
    Pause();
    Send(1);  // its ACK
    Nanos asked = Send(8);  // the data request
    Pause();
    for (int64_t left = size; left > 0; left -= packet_) {
      const int64_t payload = left < packet_ ? left : packet_;
      // The head, the payload and the checksum, with the two pauses of the
      // head's reader and one before the payload and one before the sum.
      Pause();
      Answer(asked, 4);
      Read();
      Pause();
      Pause();
      Answer(asked + 4 * CharTime(), payload);
      Read();
      Pause();
      Answer(asked + (4 + payload) * CharTime(), 2);
      Read();
      asked = Send(1);  // the ACK, which has the camera send the next packet
      Pause();
    }
    Set();  // the closing speed request, whose answer is read by a reader that pauses after it
  }

  const Program& program_;
  const int64_t packet_;
  int64_t baud_ = 19200;
  Nanos now_ = 0;       // where the program is
  Nanos arrived_ = 0;   // when the answer under way has arrived whole
  Nanos lastEnd_ = 0;   // when the last character so far ends
};

// -- Processes --------------------------------------------------------------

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

struct Result {
  bool ok = false;
  std::string why;          // when not ok
  Nanos wall = 0;           // from start to exit
  Nanos cpu = 0;            // user + system
  int64_t maxRssKiB = 0;
  int64_t wakeUps = 0;      // voluntary context switches: the times it slept and was woken
  Nanos machine = -1;       // the trace's last time, when traced
};

std::string StatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// -- camsim -----------------------------------------------------------------

struct Camsim {
  pid_t pid = -1;
  std::string pty;
};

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

// -- Runs -------------------------------------------------------------------

// One download: a program, its camera and where it runs.
struct Job {
  std::string label;
  const Program* program = nullptr;
  const Card* card = nullptr;
  int packet = kDefaultPacket;
  bool realTime = false;  // camsim over a pty; else the camera on the virtual clock
  bool trace = false;     // read the trace for its machine time (virtual clock)
  std::vector<std::string> args;  // the program's; with any, the card is not downloaded
  std::string dir;
  Result result;

  // While it runs.
  Camsim camsim;
  pid_t pid = -1;
  int keyboard = -1;    // the master side of its terminal, held open
  int traceRead = -1;   // the read end of its trace
  Nanos started = 0;
  testing_support::TraceStream traceStream{nullptr};
  std::string badTraceLine;  // the first line of the trace that is no character on the wire
};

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

// What one timed wake-up costs on this host: a child sleeps kWakeCostWaits
// times for 2 ms (the pause before each byte the programs send), with the
// program's wait (ppoll, its signals let in), and its CPU time from wait4
// is divided among them. 0 when it could not be measured.
constexpr int kWakeCostWaits = 1000;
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

// Runs the jobs, all at once, until each has ended; a job that outlives
// the limit is killed.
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
        if (killed) job->result = Result{false, "took longer than " + Seconds(limit) + " s", 0, 0, 0, -1};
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

// -- The table ----------------------------------------------------------------

struct Row {
  std::string what;
  std::string program;
  std::string measured;  // the operands
  std::string figure;    // the ratio
  std::string target;
  std::string verdict;   // "ok", "MISS", or empty without a target
};

void PrintTable(const std::vector<Row>& rows) {
  size_t w[5] = {7, 7, 8, 6, 6};
  const char* head[5] = {"measure", "program", "measured", "figure", "target"};
  for (const Row& r : rows) {
    const std::string* cells[5] = {&r.what, &r.program, &r.measured, &r.figure, &r.target};
    for (int i = 0; i < 5; ++i) w[i] = cells[i]->size() > w[i] ? cells[i]->size() : w[i];
  }
  auto line = [&](const std::string* c[5], const std::string& v) {
    char text[512];
    snprintf(text, sizeof text, "%-*s  %-*s  %-*s  %*s  %-*s  %s", static_cast<int>(w[0]), c[0]->c_str(),
             static_cast<int>(w[1]), c[1]->c_str(), static_cast<int>(w[2]), c[2]->c_str(), static_cast<int>(w[3]),
             c[3]->c_str(), static_cast<int>(w[4]), c[4]->c_str(), v.c_str());
    std::string shown = text;
    shown.erase(shown.find_last_not_of(' ') + 1);
    printf("%s\n", shown.c_str());
  };
  std::string h[5];
  const std::string* hc[5];
  for (int i = 0; i < 5; ++i) {
    h[i] = head[i];
    hc[i] = &h[i];
  }
  line(hc, "");
  for (const Row& r : rows) {
    const std::string* c[5] = {&r.what, &r.program, &r.measured, &r.figure, &r.target};
    line(c, r.verdict);
  }
}

std::string CpuModel() {
  const std::string info = ReadText("/proc/cpuinfo");
  const size_t at = info.find("model name");
  if (at == std::string::npos) return "unknown CPU";
  const size_t colon = info.find(':', at);
  const size_t end = info.find('\n', at);
  if (colon == std::string::npos || colon > end) return "unknown CPU";
  return info.substr(colon + 2, end - colon - 2);
}

std::string Sizes(const Card& card) {
  int64_t least = card.sizes[0], most = card.sizes[0];
  for (int64_t s : card.sizes) {
    least = s < least ? s : least;
    most = s > most ? s : most;
  }
  const std::string range =
      least == most ? std::to_string(most / kKiB) : std::to_string(least / kKiB) + "-" + std::to_string(most / kKiB);
  return std::to_string(card.sizes.size()) + (card.sizes.size() == 1 ? " picture of " : " pictures of ") + range +
         " KiB";
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else {
      fprintf(stderr, "usage: %s [--quick]\n", argv[0]);
      return 2;
    }
  }
  // A child that dies leaves a pipe with no reader; that is an error to
  // see, not a reason to die.
  signal(SIGPIPE, SIG_IGN);
  if (pipe2(g_childEnded, O_CLOEXEC | O_NONBLOCK) != 0) {
    fprintf(stderr, "picpull-bench: pipe: %s\n", strerror(errno));
    return 1;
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

  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/picpull-bench.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!mkdtemp(name.data())) {
    fprintf(stderr, "picpull-bench: cannot make a folder under %s: %s\n", tmp ? tmp : "/tmp", strerror(errno));
    return 1;
  }
  const std::string top = name.data();

  // The cards. The timeline card: a few pictures of 20 to 60 KiB; the short
  // one: two pictures, 50 KiB in all; the large one: 50 pictures of 300 KiB;
  // the efficiency card: one picture.
  std::vector<int64_t> timelineSizes = {20 * kKiB, 36 * kKiB, 60 * kKiB};
  const std::vector<int64_t> shortSizes = {20 * kKiB, 30 * kKiB};
  std::vector<int64_t> largeSizes(50, 300 * kKiB);
  std::vector<int64_t> efficiencySizes = {32 * kKiB};
  // Tiny pictures, as many as the thumbnail download takes on at most,
  // and one for the program's own memory beside them.
  std::vector<int64_t> tinySizes(32767, 700);
  const std::vector<int64_t> oneTiny = {700};
  if (quick) {
    timelineSizes = {20 * kKiB};
    largeSizes.assign(5, 300 * kKiB);
    efficiencySizes = {8 * kKiB};
    tinySizes.resize(4000);
  }
  Card timeline, shortCard, large, efficiency, tiny, single;
  if (!MakeCard(top + "/card-timeline", timelineSizes, &timeline) ||
      !MakeCard(top + "/card-short", shortSizes, &shortCard) ||
      !MakeCard(top + "/card-large", largeSizes, &large) ||
      !MakeCard(top + "/card-efficiency", efficiencySizes, &efficiency) ||
      !MakeCard(top + "/card-tiny", tinySizes, &tiny) || !MakeCard(top + "/card-single", oneTiny, &single)) {
    fprintf(stderr, "picpull-bench: cannot write the cards under %s\n", top.c_str());
    testing_support::RemoveTree(top);
    return 1;
  }

  printf("picpull benchmarks%s on %ld CPUs (%s)\n", quick ? " (quick)" : "", sysconf(_SC_NPROCESSORS_ONLN),
         CpuModel().c_str());
  printf("timeline card: %s; short card: %s; large card: %s; efficiency card: %s\n", Sizes(timeline).c_str(),
         Sizes(shortCard).c_str(), Sizes(large).c_str(), Sizes(efficiency).c_str());
  printf("tiny card: %zu pictures of 700 B\n", tiny.sizes.size());
  fflush(stdout);

  std::vector<Job> jobs;
  jobs.reserve(64);
  auto add = [&](const std::string& label, const Program& p, const Card& card, int packet, bool realTime,
                 bool trace) -> Job* {
    Job job;
    job.label = label;
    job.program = &p;
    job.card = &card;
    job.packet = packet;
    job.realTime = realTime;
    job.trace = trace;
    job.dir = top + "/" + label;
    jobs.push_back(job);
    return &jobs.back();
  };
  std::map<std::string, Job*> virtualTimeline, realTimeline, virtualShort, realShort;
  for (const Program& p : kPrograms) {
    virtualTimeline[p.name] = add(std::string("virtual-") + p.name, p, timeline, kDefaultPacket, false, true);
    realTimeline[p.name] = add(std::string("real-") + p.name, p, timeline, kDefaultPacket, true, false);
    virtualShort[p.name] = add(std::string("virtual-short-") + p.name, p, shortCard, kDefaultPacket, false, true);
    realShort[p.name] = add(std::string("real-short-") + p.name, p, shortCard, kDefaultPacket, true, false);
  }
  // The simulation speed moves with how the machine's cores are shared at
  // the time: its CPU is taken over several runs, reported by their median.
  std::vector<Job*> largeCpu;
  for (int i = 0; i < kSimulationRuns; ++i)
    largeCpu.push_back(add("large-cpu-" + std::to_string(i + 1), kFastest, large, kDefaultPacket, false, false));
  Job* largeTrace = add("large-trace", kFastest, large, kDefaultPacket, false, true);
  // The count only, from a card of many pictures and from one; and the one
  // picture's thumbnail, for its size.
  Job* tinyCount = add("tiny-count", kFastest, tiny, kDefaultPacket, false, false);
  Job* singleCount = add("single-count", kFastest, single, kDefaultPacket, false, false);
  Job* singleThumbnail = add("single-thumbnail", kFastest, single, kDefaultPacket, false, false);
  tinyCount->args = singleCount->args = {"-f", "1", "-t", "0"};
  singleThumbnail->args = {"-T"};
  const int kPackets[] = {512, 2048, 8192};
  std::map<std::string, Job*> efficiencyRuns;
  for (const Program& p : kPrograms) {
    for (int packet : kPackets) {
      const std::string key = std::string(p.name) + "/" + std::to_string(packet);
      efficiencyRuns[key] = add("efficiency-" + std::string(p.name) + "-" + std::to_string(packet), p, efficiency,
                                packet, true, false);
    }
  }

  // The virtual clock first, one at a time: these measure CPU. Then the
  // real-time runs, which mostly wait: the three timeline runs together,
  // the three short-card runs together, then the efficiency runs together.
  for (const Program& p : kPrograms) {
    if (!g_stop) RunAll({virtualTimeline[p.name]}, 300 * kSecond);
    if (!g_stop) RunAll({virtualShort[p.name]}, 300 * kSecond);
  }
  for (Job* job : largeCpu)
    if (!g_stop) RunAll({job}, 600 * kSecond);
  if (!g_stop) RunAll({largeTrace}, 600 * kSecond);
  for (Job* job : {tinyCount, singleCount, singleThumbnail})
    if (!g_stop) RunAll({job}, 300 * kSecond);
  // The host's cost of a wake-up, as the real-time runs meet it.
  const Nanos wakeUpCost = g_stop ? 0 : WakeUpCost();
  std::vector<Job*> realTime;
  Nanos longest = 0;
  for (const Program& p : kPrograms) {
    realTime.push_back(realTimeline[p.name]);
    const Nanos timelineOf = virtualTimeline[p.name]->result.machine;
    longest = timelineOf > longest ? timelineOf : longest;
  }
  // A run may take three times the longest timeline, and a minute besides.
  const Nanos limit = 3 * longest + 60 * kSecond;
  if (!g_stop) RunAll(realTime, limit);
  realTime.clear();
  for (const Program& p : kPrograms) realTime.push_back(realShort[p.name]);
  if (!g_stop) RunAll(realTime, limit);
  realTime.clear();
  for (auto& [key, job] : efficiencyRuns) realTime.push_back(job);
  if (!g_stop) RunAll(realTime, limit);
  if (g_stop) {
    testing_support::RemoveTree(top);
    fprintf(stderr, "picpull-bench: stopped\n");
    return 128 + g_stop;
  }

  bool allRan = true;
  for (const Job& job : jobs) {
    if (!job.result.ok) {
      allRan = false;
      fprintf(stderr, "picpull-bench: %s failed: %s\n", job.label.c_str(), job.result.why.c_str());
    }
  }

  std::vector<Row> rows;
  const std::string dash = "-";
  // The timeline: real wall / virtual machine time <= permille / 1000.
  const auto timelineRows = [&](const std::string& what, std::map<std::string, Job*>& virtualRuns,
                                std::map<std::string, Job*>& realRuns, int64_t permille) {
    for (const Program& p : kPrograms) {
      const Result& v = virtualRuns[p.name]->result;
      const Result& r = realRuns[p.name]->result;
      Row row{what, p.name, dash, dash, "<= " + Ratio(permille, 1000, permille % 10 ? 3 : 2), ""};
      if (v.ok && r.ok) {
        row.measured = Seconds(r.wall) + " s / " + Seconds(v.machine) + " s";
        row.figure = Ratio(r.wall, v.machine, 4);
        row.verdict = r.wall * 1000 <= v.machine * permille ? "ok" : "MISS";
      }
      rows.push_back(row);
    }
  };
  // The virtual clock's timeline against the protocol's own minimum, from
  // the card alone: 1 <= figure <= 1.002.
  const auto minimumRows = [&](const std::string& what, std::map<std::string, Job*>& virtualRuns, const Card& card) {
    for (const Program& p : kPrograms) {
      const Result& v = virtualRuns[p.name]->result;
      const Nanos minimum = ProtocolMinimum(p, kDefaultPacket).Download(card);
      Row row{what, p.name, dash, dash, "1.000 to 1.002", ""};
      if (v.ok) {
        row.measured = Seconds(v.machine) + " s / " + Seconds(minimum) + " s";
        row.figure = Ratio(v.machine, minimum, 4);
        row.verdict = v.machine >= minimum && v.machine * 1000 <= minimum * 1002 ? "ok" : "MISS";
      }
      rows.push_back(row);
    }
  };
  minimumRows("timeline: virtual machine time / protocol minimum", virtualTimeline, timeline);
  minimumRows("timeline / protocol minimum, short card", virtualShort, shortCard);
  timelineRows("timeline: real wall / virtual machine time", virtualTimeline, realTimeline, 1010);
  timelineRows("timeline, short card", virtualShort, realShort, 1015);
  // CPU / wall <= 0.5%.
  const auto cpuRows = [&](const std::string& what, std::map<std::string, Job*>& realRuns) {
    for (const Program& p : kPrograms) {
      const Result& r = realRuns[p.name]->result;
      Row row{what, p.name, dash, dash, "<= 0.5%", ""};
      if (r.ok) {
        row.measured = Seconds(r.cpu) + " s / " + Seconds(r.wall) + " s";
        row.figure = Ratio(r.cpu * 100, r.wall, 2) + "%";
        row.verdict = r.cpu * 200 <= r.wall ? "ok" : "MISS";
      }
      rows.push_back(row);
    }
  };
  cpuRows("CPU while downloading in real time", realTimeline);
  cpuRows("CPU while downloading in real time, short card", realShort);
  // How often the program slept and was woken, each a host wake-up; what
  // one costs the host; and the share of a core its wake-ups alone take
  // at that cost, which no work of the program's own can go below.
  for (const Program& p : kPrograms) {
    const Result& r = realTimeline[p.name]->result;
    Row row{"wake-ups a second in real time", p.name, dash, dash, "", ""};
    if (r.ok) {
      row.measured = std::to_string(r.wakeUps) + " / " + Seconds(r.wall) + " s";
      row.figure = Ratio(r.wakeUps * kSecond, r.wall, 0);
    }
    rows.push_back(row);
  }
  {
    Row row{"host: CPU of one timed wake-up (" + std::to_string(kWakeCostWaits) + " waits of 2 ms)", dash, dash, dash,
            "", ""};
    if (wakeUpCost > 0) {
      row.measured = Ratio(wakeUpCost * kWakeCostWaits, kMillisecond, 1) + " ms / " + std::to_string(kWakeCostWaits);
      row.figure = Ratio(wakeUpCost, 1000, 1) + " us";
    }
    rows.push_back(row);
  }
  for (const Program& p : kPrograms) {
    const Result& r = realTimeline[p.name]->result;
    Row row{"CPU of the wake-ups alone, at the host's cost", p.name, dash, dash, "", ""};
    if (r.ok && wakeUpCost > 0) {
      row.measured = std::to_string(r.wakeUps) + " x " + Ratio(wakeUpCost, 1000, 1) + " us / " + Seconds(r.wall) + " s";
      row.figure = Ratio(r.wakeUps * wakeUpCost * 100, r.wall, 2) + "%";
    }
    rows.push_back(row);
  }
  {
    // The median run's CPU, and the largest peak resident set of them all.
    std::vector<Nanos> cpus;
    Result c;
    c.ok = true;
    for (Job* job : largeCpu) {
      c.ok = c.ok && job->result.ok;
      cpus.push_back(job->result.cpu);
      c.maxRssKiB = std::max(c.maxRssKiB, job->result.maxRssKiB);
    }
    std::sort(cpus.begin(), cpus.end());
    c.cpu = cpus[cpus.size() / 2];
    const Result& t = largeTrace->result;
    Row row{"simulation speed: machine s / CPU s, median of " + std::to_string(kSimulationRuns), kFastest.name, dash,
            dash, ">= 2500", ""};
    if (c.ok && t.ok && cpus.front() > 0) {
      // The spread, slowest to fastest.
      row.measured = Seconds(t.machine) + " s / " + Seconds(c.cpu) + " s (" + Ratio(t.machine, cpus.back(), 0) +
                     " to " + Ratio(t.machine, cpus.front(), 0) + ")";
      row.figure = Ratio(t.machine, c.cpu, 0);
      row.verdict = t.machine >= c.cpu * 2500 ? "ok" : "MISS";
    }
    rows.push_back(row);
    Row mem{"peak memory / (largest object + 4 MiB)", kFastest.name, dash, dash, "<= 1.00", ""};
    if (c.ok) {
      const int64_t allowance = large.Largest() + 4 * kMiB;
      const int64_t peak = c.maxRssKiB * kKiB;
      mem.measured = std::to_string(c.maxRssKiB) + " KiB / " + std::to_string(allowance / kKiB) + " KiB";
      mem.figure = Ratio(peak, allowance, 2);
      mem.verdict = peak <= allowance ? "ok" : "MISS";
    }
    rows.push_back(mem);
  }
  // The same measure for the program alone: in the real-time runs the
  // camera is camsim, another process, while on the virtual clock it lives
  // in the program's process with every picture of its card in memory.
  for (const Program& p : kPrograms) {
    const Result& r = realTimeline[p.name]->result;
    Row mem{"peak memory / (largest object + 4 MiB), real time", p.name, dash, dash, "<= 1.00", ""};
    if (r.ok) {
      const int64_t allowance = timeline.Largest() + 4 * kMiB;
      const int64_t peak = r.maxRssKiB * kKiB;
      mem.measured = std::to_string(r.maxRssKiB) + " KiB / " + std::to_string(allowance / kKiB) + " KiB";
      mem.figure = Ratio(peak, allowance, 2);
      mem.verdict = peak <= allowance ? "ok" : "MISS";
    }
    rows.push_back(mem);
  }
  {
    // (peak of the many - peak of the one) / (pictures - 1) - thumbnail.
    Row row{"card memory per picture beside its thumbnail", kFastest.name, dash, dash, "<= 256 B", ""};
    struct stat st;
    const bool thumbnail = stat((singleThumbnail->dir + "/thumb001.jpg").c_str(), &st) == 0;
    if (tinyCount->result.ok && singleCount->result.ok && singleThumbnail->result.ok && thumbnail) {
      const int64_t pictures = static_cast<int64_t>(tiny.sizes.size());
      const int64_t added = (tinyCount->result.maxRssKiB - singleCount->result.maxRssKiB) * kKiB;
      const int64_t perPicture = added / (pictures - 1) - static_cast<int64_t>(st.st_size);
      row.measured = std::to_string(added / kKiB) + " KiB / " + std::to_string(pictures - 1) + " - " +
                     std::to_string(st.st_size) + " B";
      row.figure = std::to_string(perPicture) + " B";
      row.verdict = perPicture <= 256 ? "ok" : "MISS";
    }
    rows.push_back(row);
  }
  for (const Program& p : kPrograms) {
    for (int packet : kPackets) {
      const Result& r = efficiencyRuns[std::string(p.name) + "/" + std::to_string(packet)]->result;
      Row row{"efficiency: payload B/s / (baud / 10), packet " + std::to_string(packet), p.name, dash, dash, "", ""};
      if (r.ok) {
        // payload / wall against baud / 10 bytes a second.
        const int64_t payload = efficiency.Bytes();
        const int64_t bytesPerSecond = payload * kSecond / r.wall;
        row.measured = std::to_string(bytesPerSecond) + " B/s / " + std::to_string(p.baud / 10) + " B/s";
        row.figure = Ratio(payload * 10 * kSecond, r.wall * p.baud, 3);
      }
      rows.push_back(row);
    }
  }
  {
    // picpull-trace on a trace of at least 3 million lines.
    const bench::TraceDecode d = bench::MeasureTraceDecode(top, PICPULL57_PATH, PICPULL_TRACE_PATH, 3'000'000);
    Row rate{"picpull-trace: lines decoded a second", dash, dash, dash, ">= 2000000", ""};
    Row mem{"picpull-trace: peak memory", dash, dash, dash, "<= 16 MiB", ""};
    if (d.ok) {
      const int64_t perSecond = d.lines * kSecond / d.wallNs;
      rate.measured = std::to_string(d.lines) + " lines / " + Seconds(d.wallNs) + " s";
      rate.figure = std::to_string(perSecond);
      rate.verdict = perSecond >= 2'000'000 ? "ok" : "MISS";
      mem.figure = std::to_string(d.maxRssKiB) + " KiB";
      mem.verdict = d.maxRssKiB <= 16 * 1024 ? "ok" : "MISS";
    } else {
      fprintf(stderr, "picpull-bench: picpull-trace: %s\n", d.why.c_str());
      allRan = false;
    }
    rows.push_back(rate);
    rows.push_back(mem);
  }
  {
    // The short card through an FT232's packets and latency timer.
    const bench::FtdiTimeline t = bench::MeasureFtdiTimeline(top, shortCard.dir, PICPULL115_PATH, CAMSIM_PATH, 16);
    Row row{"real wall through an FTDI adapter: ftdi=16 / ftdi=0, short card", "picpull115", dash, dash, "<= 1.05",
            ""};
    if (t.ok) {
      row.measured = Seconds(t.adapterNs) + " s / " + Seconds(t.plainNs) + " s";
      row.figure = Ratio(t.adapterNs, t.plainNs, 3);
      row.verdict = t.adapterNs * 100 <= t.plainNs * 105 ? "ok" : "MISS";
    } else {
      fprintf(stderr, "picpull-bench: ftdi: %s\n", t.why.c_str());
      allRan = false;
    }
    rows.push_back(row);
  }
  printf("\n");
  PrintTable(rows);
  fflush(stdout);

  testing_support::RemoveTree(top);
  return allRan ? 0 : 1;
}
