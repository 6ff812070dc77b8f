/*
 * Times the same download twice in real time, first with camsim's ftdi=0 and then with the given
 * latency, and hands back both wall times. Each pass starts a camsim of its own, takes the pty
 * path from its first line, runs the program against that pty and compares the stored pictures
 * with the card. A time is returned only when they match, so a failed first pass ends the
 * measurement.
 */
#include "bench/ftdi_timeline.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "host/host.h"
#include "tests/support/expected_output.h"
#include "tests/support/run_program.h"

namespace bench {

namespace {

// camsim with these options, serving a pty until Stop().
class Camsim {
 public:
  ~Camsim() { Stop(); }

  // The pty's path from camsim's first line, or "" when it gave none
  // within 20 s.
  std::string Start(const std::string& camsim, const std::vector<std::string>& options) {
    int out[2];
    if (pipe(out) != 0) return "";
    // Built before the fork, so that the child has only its descriptors to set up before
    // InChild().
    const testing_support::Exec exec(camsim, options, testing_support::Exec::MinimalEnvironment({}));
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      exec.InChild();
    }
    // While our copy of the write end is open, read() cannot report the end of the pipe, and a
    // camsim that died silently would cost the full 20 s.
    close(out[1]);
    std::string text;
    const int64_t deadline = host::HostMonotonicNs() + 20'000'000'000;
    while (pid_ > 0 && text.find('\n') == std::string::npos && host::HostMonotonicNs() < deadline) {
      struct pollfd p = {out[0], POLLIN, 0};
      // Waits in slices of 100 ms so that the deadline is looked at again; a timeout and an
      // interrupted poll both just go round.
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    const size_t nl = text.find('\n');
    return nl == std::string::npos ? "" : text.substr(0, nl);
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    // Makes a second call do nothing: Download() stops camsim itself and the destructor calls
    // Stop() again.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// One download through camsim ftdi=latencyMs into dir; its wall time, or
// -1 with *why.
int64_t Download(const std::string& dir, const std::string& card, const std::string& program,
                 const std::string& camsim, int latencyMs, std::string* why) {
  const std::string work = dir + "/ftdi-" + std::to_string(latencyMs);
  mkdir(work.c_str(), 0755);
  Camsim camera;
  const std::string pty = camera.Start(camsim, {"card=" + card, "ftdi=" + std::to_string(latencyMs)});
  // A prefix test, which also catches the "" of a failed Start().
  if (pty.rfind("/dev/pts/", 0) != 0) {
    *why = "camsim gave no pty";
    return -1;
  }
  testing_support::RunOptions o;
  o.dir = work;
  o.env = {{"PICPULL_COM1", pty}};
  o.timeoutSeconds = 300;
  // The clock runs around the program alone: camsim is already serving, and its stop and the
  // comparison come after.
  const int64_t start = host::HostMonotonicNs();
  const testing_support::RunResult r = testing_support::RunProgram(program, {}, o);
  const int64_t wall = host::HostMonotonicNs() - start;
  camera.Stop();
  // The program names the pictures by number, in the card's order.
  const std::vector<std::string> names = testing_support::Names(card), stored = testing_support::Names(work);
  // Equal counts are required first, so stored[i] exists for every i below.
  bool same = r.status == 0 && stored.size() == names.size();
  for (size_t i = 0; same && i < names.size(); ++i)
    same = testing_support::ReadFile(work + "/" + stored[i]) == testing_support::ReadFile(card + "/" + names[i]);
  testing_support::RemoveTree(work);
  if (!same) {
    *why = "the download with ftdi=" + std::to_string(latencyMs) + " ended with status " + std::to_string(r.status) +
           " or differs from the card";
    return -1;
  }
  return wall;
}

}  // namespace

FtdiTimeline MeasureFtdiTimeline(const std::string& dir, const std::string& card, const std::string& program,
                                 const std::string& camsim, int latencyMs) {
  FtdiTimeline t;
  t.plainNs = Download(dir, card, program, camsim, 0, &t.why);
  // t.why is already set and ok is still false, so the second pass is skipped.
  if (t.plainNs < 0) return t;
  t.adapterNs = Download(dir, card, program, camsim, latencyMs, &t.why);
  t.ok = t.adapterNs >= 0;
  return t;
}

}  // namespace bench
