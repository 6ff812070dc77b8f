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
// bench/figures.h has the figures, one function a group of rows;
// bench/jobs.h the runs.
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
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/cards.h"
#include "bench/figures.h"
#include "bench/jobs.h"
#include "bench/programs.h"
#include "bench/table.h"
#include "bench/units.h"
#include "tests/support/run_program.h"

namespace bench {

namespace {

// How many times the large card is downloaded for the simulation speed.
constexpr int kSimulationRuns = 5;

// The cards the runs download.
struct Cards {
  Card timeline, shortCard, large, efficiency, tiny, single;
};

// The runs, by the figures they are for.
struct Runs {
  ByProgram virtualTimeline, realTimeline, virtualShort, realShort;
  std::vector<Job*> largeCpu;
  Job* largeTrace = nullptr;
  Job* tinyCount = nullptr;
  Job* singleCount = nullptr;
  Job* singleThumbnail = nullptr;
  std::map<std::string, Job*> efficiency;  // by "program/packet"
};

// A fresh folder under TMPDIR, or "" with a message.
std::string MakeFolder() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/picpull-bench.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!mkdtemp(name.data())) {
    fprintf(stderr, "picpull-bench: cannot make a folder under %s: %s\n", tmp ? tmp : "/tmp", strerror(errno));
    return "";
  }
  return name.data();
}

// The cards under top. The timeline card: a few pictures of 20 to 60 KiB;
// the short one: two pictures, 50 KiB in all; the large one: 50 pictures
// of 300 KiB; the efficiency card: one picture.
bool MakeCards(const std::string& top, bool quick, Cards* cards) {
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
  return MakeCard(top + "/card-timeline", timelineSizes, &cards->timeline) &&
         MakeCard(top + "/card-short", shortSizes, &cards->shortCard) &&
         MakeCard(top + "/card-large", largeSizes, &cards->large) &&
         MakeCard(top + "/card-efficiency", efficiencySizes, &cards->efficiency) &&
         MakeCard(top + "/card-tiny", tinySizes, &cards->tiny) &&
         MakeCard(top + "/card-single", oneTiny, &cards->single);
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

void PrintHead(bool quick, const Cards& cards) {
  printf("picpull benchmarks%s on %ld CPUs (%s)\n", quick ? " (quick)" : "", sysconf(_SC_NPROCESSORS_ONLN),
         CpuModel().c_str());
  printf("timeline card: %s; short card: %s; large card: %s; efficiency card: %s\n", Sizes(cards.timeline).c_str(),
         Sizes(cards.shortCard).c_str(), Sizes(cards.large).c_str(), Sizes(cards.efficiency).c_str());
  printf("tiny card: %zu pictures of 700 B\n", cards.tiny.sizes.size());
  fflush(stdout);
}

// The jobs of every figure, each in its own folder under top; jobs holds
// them (and has room for them all, so that the pointers stay valid).
Runs Plan(const std::string& top, const Cards& cards, std::vector<Job>* jobs) {
  jobs->reserve(64);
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
    jobs->push_back(job);
    return &jobs->back();
  };
  Runs runs;
  for (const Program& p : kPrograms) {
    runs.virtualTimeline[p.name] =
        add(std::string("virtual-") + p.name, p, cards.timeline, kDefaultPacket, false, true);
    runs.realTimeline[p.name] = add(std::string("real-") + p.name, p, cards.timeline, kDefaultPacket, true, false);
    runs.virtualShort[p.name] =
        add(std::string("virtual-short-") + p.name, p, cards.shortCard, kDefaultPacket, false, true);
    runs.realShort[p.name] = add(std::string("real-short-") + p.name, p, cards.shortCard, kDefaultPacket, true, false);
  }
  // The simulation speed moves with how the machine's cores are shared at
  // the time: its CPU is taken over several runs, reported by their median.
  for (int i = 0; i < kSimulationRuns; ++i)
    runs.largeCpu.push_back(
        add("large-cpu-" + std::to_string(i + 1), kFastest, cards.large, kDefaultPacket, false, false));
  runs.largeTrace = add("large-trace", kFastest, cards.large, kDefaultPacket, false, true);
  // The count only, from a card of many pictures and from one; and the one
  // picture's thumbnail, for its size.
  runs.tinyCount = add("tiny-count", kFastest, cards.tiny, kDefaultPacket, false, false);
  runs.singleCount = add("single-count", kFastest, cards.single, kDefaultPacket, false, false);
  runs.singleThumbnail = add("single-thumbnail", kFastest, cards.single, kDefaultPacket, false, false);
  runs.tinyCount->args = runs.singleCount->args = {"-f", "1", "-t", "0"};
  runs.singleThumbnail->args = {"-T"};
  for (const Program& p : kPrograms) {
    for (int packet : kPackets) {
      const std::string key = std::string(p.name) + "/" + std::to_string(packet);
      runs.efficiency[key] = add("efficiency-" + std::string(p.name) + "-" + std::to_string(packet), p,
                                 cards.efficiency, packet, true, false);
    }
  }
  return runs;
}

// The virtual clock's runs, one at a time: these measure CPU.
void RunVirtual(const Runs& runs) {
  for (const Program& p : kPrograms) {
    if (!StopSignal()) RunAll({runs.virtualTimeline.at(p.name)}, 300 * kSecond);
    if (!StopSignal()) RunAll({runs.virtualShort.at(p.name)}, 300 * kSecond);
  }
  for (Job* job : runs.largeCpu)
    if (!StopSignal()) RunAll({job}, 600 * kSecond);
  if (!StopSignal()) RunAll({runs.largeTrace}, 600 * kSecond);
  for (Job* job : {runs.tinyCount, runs.singleCount, runs.singleThumbnail})
    if (!StopSignal()) RunAll({job}, 300 * kSecond);
}

// The real-time runs, which mostly wait: the three timeline runs together,
// the three short-card runs together, then the efficiency runs together.
void RunRealTime(const Runs& runs) {
  std::vector<Job*> realTime;
  Nanos longest = 0;
  for (const Program& p : kPrograms) {
    realTime.push_back(runs.realTimeline.at(p.name));
    const Nanos timelineOf = runs.virtualTimeline.at(p.name)->result.machine;
    longest = timelineOf > longest ? timelineOf : longest;
  }
  // A run may take three times the longest timeline, and a minute besides.
  const Nanos limit = 3 * longest + 60 * kSecond;
  if (!StopSignal()) RunAll(realTime, limit);
  realTime.clear();
  for (const Program& p : kPrograms) realTime.push_back(runs.realShort.at(p.name));
  if (!StopSignal()) RunAll(realTime, limit);
  realTime.clear();
  for (const auto& [key, job] : runs.efficiency) realTime.push_back(job);
  if (!StopSignal()) RunAll(realTime, limit);
}

// Whether every job completed; says which did not.
bool AllRan(const std::vector<Job>& jobs) {
  bool allRan = true;
  for (const Job& job : jobs) {
    if (!job.result.ok) {
      allRan = false;
      fprintf(stderr, "picpull-bench: %s failed: %s\n", job.label.c_str(), job.result.why.c_str());
    }
  }
  return allRan;
}

// The table's rows in order; the last two groups measure as they go, in
// folders under top. False when one of those could not be measured.
bool Figures(const std::string& top, const Cards& cards, const Runs& runs, Nanos wakeUpCost, std::vector<Row>* rows) {
  MinimumRows("timeline: virtual machine time / protocol minimum", runs.virtualTimeline, cards.timeline, rows);
  MinimumRows("timeline / protocol minimum, short card", runs.virtualShort, cards.shortCard, rows);
  TimelineRows("timeline: real wall / virtual machine time", runs.virtualTimeline, runs.realTimeline, 1010, rows);
  TimelineRows("timeline, short card", runs.virtualShort, runs.realShort, 1015, rows);
  CpuRows("CPU while downloading in real time", runs.realTimeline, rows);
  CpuRows("CPU while downloading in real time, short card", runs.realShort, rows);
  WakeUpRows(runs.realTimeline, wakeUpCost, rows);
  SimulationRows(runs.largeCpu, *runs.largeTrace, cards.large, rows);
  RealTimeMemoryRows(runs.realTimeline, cards.timeline, rows);
  CardMemoryRow(*runs.tinyCount, *runs.singleCount, *runs.singleThumbnail, cards.tiny, rows);
  EfficiencyRows(runs.efficiency, cards.efficiency, rows);
  const bool decoded = TraceDecodeRows(top, rows);
  const bool adapter = FtdiRow(top, cards.shortCard, rows);
  return decoded && adapter;
}

}  // namespace

}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else {
      fprintf(stderr, "usage: %s [--quick]\n", argv[0]);
      return 2;
    }
  }
  if (!InstallSignals()) return 1;
  const std::string top = MakeFolder();
  if (top.empty()) return 1;
  Cards cards;
  if (!MakeCards(top, quick, &cards)) {
    fprintf(stderr, "picpull-bench: cannot write the cards under %s\n", top.c_str());
    testing_support::RemoveTree(top);
    return 1;
  }
  PrintHead(quick, cards);

  std::vector<Job> jobs;
  const Runs runs = Plan(top, cards, &jobs);
  RunVirtual(runs);
  // The host's cost of a wake-up, as the real-time runs meet it.
  const Nanos wakeUpCost = StopSignal() ? 0 : WakeUpCost();
  RunRealTime(runs);
  if (StopSignal()) {
    testing_support::RemoveTree(top);
    fprintf(stderr, "picpull-bench: stopped\n");
    return 128 + StopSignal();
  }

  bool allRan = AllRan(jobs);
  std::vector<Row> rows;
  if (!Figures(top, cards, runs, wakeUpCost, &rows)) allRan = false;
  printf("\n");
  PrintTable(rows);
  fflush(stdout);

  testing_support::RemoveTree(top);
  return allRan ? 0 : 1;
}
