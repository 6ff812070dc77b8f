// The bench's figures, one function a group of rows, each a ratio of two
// things measured in the same run, with its target where it has one.
// docs/performance.md says what each figure means.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "bench/cards.h"
#include "bench/jobs.h"
#include "bench/table.h"
#include "bench/units.h"

namespace bench {

// The packet sizes of the efficiency runs.
inline constexpr int kPackets[] = {512, 2048, 8192};

// Runs by program name.
using ByProgram = std::map<std::string, Job*>;

// The virtual clock's timeline against the protocol's own minimum, from
// the card alone: 1 <= figure <= 1.002.
void MinimumRows(const std::string& what, const ByProgram& virtualRuns, const Card& card, std::vector<Row>* rows);

// The timeline: real wall / virtual machine time <= permille / 1000.
void TimelineRows(const std::string& what, const ByProgram& virtualRuns, const ByProgram& realRuns, int64_t permille,
                  std::vector<Row>* rows);

// CPU / wall <= 0.5%.
void CpuRows(const std::string& what, const ByProgram& realRuns, std::vector<Row>* rows);

// How often the program slept and was woken, each a host wake-up; what
// one costs the host; and the share of a core its wake-ups alone take
// at that cost, which no work of the program's own can go below.
void WakeUpRows(const ByProgram& realRuns, Nanos wakeUpCost, std::vector<Row>* rows);

// The large card on the virtual clock: machine time per CPU second, the
// median of the CPU runs with their spread, and the largest peak resident
// set of them all against the card's largest object.
void SimulationRows(const std::vector<Job*>& cpuRuns, const Job& traceRun, const Card& large, std::vector<Row>* rows);

// The same measure for the program alone: in the real-time runs the
// camera is camsim, another process, while on the virtual clock it lives
// in the program's process with every picture of its card in memory.
void RealTimeMemoryRows(const ByProgram& realRuns, const Card& card, std::vector<Row>* rows);

// (peak of the many - peak of the one) / (pictures - 1) - thumbnail.
void CardMemoryRow(const Job& tinyCount, const Job& singleCount, const Job& singleThumbnail, const Card& tiny,
                   std::vector<Row>* rows);

// Payload bytes a second against the line rate, by program and packet
// size; runs by "program/packet".
void EfficiencyRows(const std::map<std::string, Job*>& runs, const Card& card, std::vector<Row>* rows);

// picpull-trace on a trace of at least 3 million lines, made under dir;
// false, with a message, when it could not be measured.
bool TraceDecodeRows(const std::string& dir, std::vector<Row>* rows);

// The short card through an FT232's packets and latency timer, in folders
// under dir; false, with a message, when it could not be measured.
bool FtdiRow(const std::string& dir, const Card& shortCard, std::vector<Row>* rows);

}  // namespace bench
