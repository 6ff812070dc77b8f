// A seeded soak of the three programs against the simulated camera, in
// virtual time: each run draws a card (one to eight blobs of 1 byte to
// 200 KiB, with thumbnails), a packet size, a program, a mode (a range of
// pictures or every thumbnail) and a script of faults and line noise, runs
// the program as a process in a fresh folder and checks what it leaves:
//
//   - it ends by itself, with status 0, 1 or 3, and no sanitizer report;
//   - a status 1 or 3 comes with a message the program gives for it;
//   - every file holds its picture (or thumbnail) byte for byte, exists
//     only if the run reported it stored, and nothing else is left, no
//     temporary file and no older file changed unless replaced whole;
//   - a run that completes a range stores every picture it was asked for;
//   - its machine time stays within what the program's bounds allow.
//
// Damage the protocol cannot see (noise that leaves a packet's checksum
// matching, or changes a register reply's value and its checksum so that
// they agree) is told apart, from the camera's own log, and counted on
// its own: the program is not at fault there. A size reply whose value
// noise changed under a checksum that no longer matches is read again:
// the runs that met one are counted apart, and a file of the wrong
// length after one is a violation like any other.
//
//   soak [--runs N] [--seed S] [--jobs J] [--verbose] [--keep]
//
// Run i uses seed S + i; `soak --runs 1 --seed X` repeats the run of seed X.
// J runs go on at a time. --verbose reports every run, not only the
// violations; --keep keeps every run's folder, not only a violation's.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/trace.h"
#include "tests/system/soak/case.h"
#include "tests/system/soak/check.h"

namespace soak {
namespace {

using testing_support::WriteFile;

// Runs the program with its line trace on a pipe, keeping only the times
// it needs: a long run's trace is tens of megabytes.
Outcome Spawn(const Case& c, const std::string& root, int64_t timeoutMs) {
  Outcome o;
  testing_support::TraceTiming timing;
  testing_support::TraceStream trace([&](const testing_support::TraceChar& ch) { timing.Add(ch); },
                                     [&](const std::string& line) { o.badTraceLines.push_back(line); });
  testing_support::RunOptions options;
  options.dir = root + "/work";
  options.env = {{"PICPULL_COM1", "camera"}, {"PICPULL_CAMERA", CameraOptions(c, root)}};
  options.timeoutSeconds = static_cast<int>((timeoutMs + 999) / 1000);
  options.trace = [&](const char* data, size_t size) { trace.Feed(data, size); };
  const testing_support::RunResult r = testing_support::RunProgram(c.program->path, c.args, options);
  o.status = r.status;
  o.timedOut = r.timedOut;
  o.out = r.out;
  o.err = r.err;
  o.lastUs = timing.lastUs;
  o.silenceUs = timing.longestSilenceUs;
  if (!trace.Rest().empty() && !r.timedOut) o.badTraceLines.push_back(trace.Rest());
  return o;
}

// -- One run, and the pool that runs them ---------------------------------

// A fresh folder for one run. Every picture stored is synced to the disk,
// and a misreported count has the program store thousands of empty ones:
// where the host keeps a file system in memory (/dev/shm), the runs go
// there, since the soak checks what is stored, not that it would outlive
// a power loss.
std::string RunFolder() {
  static const bool inMemory = access("/dev/shm", W_OK | X_OK) == 0;
  if (!inMemory) return testing_support::MakeTempDir();
  std::string t = "/dev/shm/picpull-soak-XXXXXX";
  return mkdtemp(t.data()) ? t : testing_support::MakeTempDir();
}

Checked RunOne(uint64_t seed, bool verbose, bool keep) {
  const Case c = Draw(seed);
  const std::string root = RunFolder();
  mkdir((root + "/card").c_str(), 0755);
  mkdir((root + "/card/thumbs").c_str(), 0755);
  mkdir((root + "/work").c_str(), 0755);
  for (size_t i = 0; i < c.pictures.size(); ++i) {
    char name[32];
    snprintf(name, sizeof name, "IMG_%04zu.JPG", i + 1);
    WriteFile(root + "/card/" + name, c.pictures[i]);
    WriteFile(root + "/card/thumbs/" + name, c.thumbnails[i]);
  }
  if (c.oldNumber) WriteFile(root + "/work/" + FileName(c.thumbnailMode, c.oldNumber), c.oldContent);

  int64_t budgetUs = BudgetUs(c, AnnouncedCount(c));
  // Virtual time runs far faster than real time, under sanitizers too:
  // a run still going after a fiftieth of its machine time is stuck.
  const Outcome o = Spawn(c, root, 30'000 + budgetUs / 50'000);
  // Noise may have changed the count it announced.
  unsigned long announced = 0;
  const size_t at = o.out.find(c.thumbnailMode ? " pages \n" : "This Camedia has ");
  if (at != std::string::npos &&
      (c.thumbnailMode ? sscanf(o.out.c_str() + o.out.rfind('\n', at) + 1, "%lu", &announced)
                       : sscanf(o.out.c_str() + at, "This Camedia has %lu", &announced)) == 1)
    budgetUs = std::max(budgetUs, BudgetUs(c, announced));
  const Checked k = Check(c, root, o, budgetUs);

  static const char* const kNames[] = {"completed", "failed as specified", "VIOLATION",
                                       "damage the protocol lets through"};
  if (k.verdict == Verdict::kViolation || verbose) {
    std::string report = "soak: seed " + std::to_string(seed) + ": " + kNames[static_cast<int>(k.verdict)] +
                         ", status " + std::to_string(o.status) + ", machine time " + std::to_string(o.lastUs / 1000) +
                         " ms of " + std::to_string(budgetUs / 1000) + ", longest silence " +
                         std::to_string(o.silenceUs / 1000) + " ms\n";
    // How the run ended, in its own words: the last message it wrote.
    std::string last = o.err.substr(0, o.err.find_last_not_of('\n') + 1);
    const size_t from = last.find_last_of('\n', last.rfind("Abort") == std::string::npos ? std::string::npos
                                                                                         : last.rfind("Abort") - 2);
    last = from == std::string::npos ? last : last.substr(from + 1);
    for (char& ch : last) ch = ch == '\n' ? '|' : ch;
    if (!last.empty()) report += "  ended: " + last + "\n";
    for (const std::string& p : k.problems) report += "  " + p + "\n";
    if (k.verdict == Verdict::kViolation || keep) report += "  folder kept: " + root + "\n";
    report += "  " + Command(c, root) + "\n";
    if (k.verdict == Verdict::kViolation) report += "  again: soak --runs 1 --seed " + std::to_string(seed) + "\n";
    (void)!write(2, report.data(), report.size());
  }
  if (k.verdict != Verdict::kViolation && !keep) testing_support::RemoveTree(root);
  return k;
}

struct Counts {
  uint64_t verdicts[4] = {};
  uint64_t sizeAskedAgain = 0;
};


}  // namespace
}  // namespace soak

int main(int argc, char** argv) {
  uint64_t runs = 200, seed = 1;
  long jobs = std::min<long>(4, sysconf(_SC_NPROCESSORS_ONLN));
  bool verbose = false, keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool value = i + 1 < argc;
    if (a == "--runs" && value) runs = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--seed" && value) seed = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--jobs" && value) jobs = std::max(1L, std::strtol(argv[++i], nullptr, 10));
    else if (a == "--verbose") verbose = true;
    else if (a == "--keep") keep = true;
    else {
      fprintf(stderr, "usage: soak [--runs N] [--seed S] [--jobs J] [--verbose] [--keep]\n");
      return 2;
    }
  }

  // Worker w takes runs w, w + jobs, ...; each runs its programs one at a
  // time and hands back its counts through a pipe.
  std::vector<std::pair<pid_t, int>> workers;
  for (long w = 0; w < jobs && static_cast<uint64_t>(w) < runs; ++w) {
    int p[2];
    if (pipe(p) != 0) return 2;
    const pid_t pid = fork();
    if (pid == 0) {
      close(p[0]);
      soak::Counts counts;
      for (uint64_t i = static_cast<uint64_t>(w); i < runs; i += static_cast<uint64_t>(jobs)) {
        const soak::Checked k = soak::RunOne(seed + i, verbose, keep);
        ++counts.verdicts[static_cast<int>(k.verdict)];
        if (k.sizeAskedAgain) ++counts.sizeAskedAgain;
      }
      (void)!write(p[1], &counts, sizeof counts);
      _exit(0);
    }
    close(p[1]);
    workers.emplace_back(pid, p[0]);
  }
  soak::Counts total;
  bool lost = false;
  for (auto [pid, fd] : workers) {
    soak::Counts counts;
    if (read(fd, &counts, sizeof counts) != sizeof counts) lost = true;
    else {
      for (int v = 0; v < 4; ++v) total.verdicts[v] += counts.verdicts[v];
      total.sizeAskedAgain += counts.sizeAskedAgain;
    }
    close(fd);
    waitpid(pid, nullptr, 0);
  }
  const uint64_t* v = total.verdicts;
  printf("soak: %" PRIu64 " runs, %" PRIu64 " completed, %" PRIu64 " failed as specified, %" PRIu64
         " violations, %" PRIu64 " with damage the protocol lets through; %" PRIu64
         " with a size reply noise damaged, read again\n",
         v[0] + v[1] + v[2] + v[3], v[0], v[1], v[2], v[3], total.sizeAskedAgain);
  if (lost) fprintf(stderr, "soak: a worker ended without its counts\n");
  return v[2] > 0 || lost ? 1 : 0;
}
