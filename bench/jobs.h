// The bench's runs: each a download by one program from a camera of its
// own, started as a user's shell would start it and measured alone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/cards.h"
#include "bench/programs.h"
#include "bench/units.h"
#include "tests/support/trace.h"

namespace bench {

struct Result {
  bool ok = false;
  std::string why;          // when not ok
  Nanos wall = 0;           // from start to exit
  Nanos cpu = 0;            // user + system
  int64_t maxRssKiB = 0;
  int64_t wakeUps = 0;      // voluntary context switches: the times it slept and was woken
  Nanos machine = -1;       // the trace's last time, when traced
};

struct Camsim {
  pid_t pid = -1;
  std::string pty;
};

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

// Ignores SIGPIPE, and catches SIGCHLD for RunAll and SIGINT and SIGTERM
// for StopSignal; false with a message when it cannot.
bool InstallSignals();

// The signal that asked the bench to stop, or 0.
int StopSignal();

// Runs the jobs, all at once, until each has ended; a job that outlives
// the limit is killed, and every job once StopSignal() is set.
void RunAll(std::vector<Job*> jobs, Nanos limit);

// How many timed waits WakeUpCost() divides its CPU time among.
inline constexpr int kWakeCostWaits = 1000;

// What one timed wake-up costs on this host: a child sleeps kWakeCostWaits
// times for 2 ms (the pause before each byte the programs send), with the
// program's wait (ppoll, its signals let in), and its CPU time from wait4
// is divided among them. 0 when it could not be measured.
Nanos WakeUpCost();

}  // namespace bench
