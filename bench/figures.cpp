/*
 * Turns the results of finished runs into table rows, each with the two quantities measured, their
 * ratio, a target and, where there is a target, a verdict. A row starts with dashes and an empty
 * verdict and keeps them when its run failed, so the table has the same rows either way. Ratio
 * verdicts multiply across in integers instead of testing the rounded figure that is printed. Most
 * functions just read results gathered earlier, while TraceDecodeRows and FtdiRow measure for
 * themselves and return whether that worked.
 */
#include "bench/figures.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "bench/ftdi_timeline.h"
#include "bench/protocol_minimum.h"
#include "bench/trace_decode.h"

namespace bench {

namespace {

const std::string dash = "-";

// The run's peak resident set against the card's largest object and
// 4 MiB: <= 1.
Row MemoryRow(const std::string& what, const std::string& program, const Result& r, const Card& card) {
  Row mem{what, program, dash, dash, "<= 1.00", ""};
  if (r.ok) {
    // A largest picture of 300 KiB gives 4396 KiB. The size of the whole card does not enter, so a
    // program that kept every picture in memory would show here.
    const int64_t allowance = card.Largest() + 4 * kMiB;
    const int64_t peak = r.maxRssKiB * kKiB;
    mem.measured = std::to_string(r.maxRssKiB) + " KiB / " + std::to_string(allowance / kKiB) + " KiB";
    mem.figure = Ratio(peak, allowance, 2);
    mem.verdict = peak <= allowance ? "ok" : "MISS";
  }
  return mem;
}

}  // namespace

void MinimumRows(const std::string& what, const ByProgram& virtualRuns, const Card& card, std::vector<Row>* rows) {
  for (const Program& p : kPrograms) {
    const Result& v = virtualRuns.at(p.name)->result;
    const Nanos minimum = ProtocolMinimum(p, kDefaultPacket, card);
    Row row{what, p.name, dash, dash, "1.000 to 1.002", ""};
    if (v.ok) {
      row.measured = Seconds(v.machine) + " s / " + Seconds(minimum) + " s";
      row.figure = Ratio(v.machine, minimum, 4);
      // Bounded on both sides: a run faster than the minimum is a MISS too, since it would mean
      // that the timeline or the minimum is wrong. For a minimum of 10 s, up to 10.020 s passes.
      row.verdict = v.machine >= minimum && v.machine * 1000 <= minimum * 1002 ? "ok" : "MISS";
    }
    rows->push_back(row);
  }
}

void TimelineRows(const std::string& what, const ByProgram& virtualRuns, const ByProgram& realRuns, int64_t permille,
                  std::vector<Row>* rows) {
  for (const Program& p : kPrograms) {
    const Result& v = virtualRuns.at(p.name)->result;
    const Result& r = realRuns.at(p.name)->result;
    // A limit of 1010 is shown with two decimals, as 1.01; 1015 needs the third, for 1.015.
    Row row{what, p.name, dash, dash, "<= " + Ratio(permille, 1000, permille % 10 ? 3 : 2), ""};
    if (v.ok && r.ok) {
      row.measured = Seconds(r.wall) + " s / " + Seconds(v.machine) + " s";
      row.figure = Ratio(r.wall, v.machine, 4);
      row.verdict = r.wall * 1000 <= v.machine * permille ? "ok" : "MISS";
    }
    rows->push_back(row);
  }
}

void CpuRows(const std::string& what, const ByProgram& realRuns, std::vector<Row>* rows) {
  for (const Program& p : kPrograms) {
    const Result& r = realRuns.at(p.name)->result;
    Row row{what, p.name, dash, dash, "<= 0.5%", ""};
    if (r.ok) {
      row.measured = Seconds(r.cpu) + " s / " + Seconds(r.wall) + " s";
      row.figure = Ratio(r.cpu * 100, r.wall, 2) + "%";
      // 200 times the CPU time within the wall time is 0.5%: over 60 s of wall time, 0.3 s of CPU
      // just passes.
      row.verdict = r.cpu * 200 <= r.wall ? "ok" : "MISS";
    }
    rows->push_back(row);
  }
}

void WakeUpRows(const ByProgram& realRuns, Nanos wakeUpCost, std::vector<Row>* rows) {
  for (const Program& p : kPrograms) {
    const Result& r = realRuns.at(p.name)->result;
    Row row{"wake-ups a second in real time", p.name, dash, dash, "", ""};
    if (r.ok) {
      row.measured = std::to_string(r.wakeUps) + " / " + Seconds(r.wall) + " s";
      // The wall time is in nanoseconds, so the count is scaled by a second's worth of them to
      // give a rate.
      row.figure = Ratio(r.wakeUps * kSecond, r.wall, 0);
    }
    rows->push_back(row);
  }
  {
    Row row{"host: CPU of one timed wake-up (" + std::to_string(kWakeCostWaits) + " waits of 2 ms)", dash, dash, dash,
            "", ""};
    // Zero stands for a cost that was not measured; the row then keeps its dashes, as do the
    // per-program rows below.
    if (wakeUpCost > 0) {
      row.measured = Ratio(wakeUpCost * kWakeCostWaits, kMillisecond, 1) + " ms / " + std::to_string(kWakeCostWaits);
      row.figure = Ratio(wakeUpCost, 1000, 1) + " us";
    }
    rows->push_back(row);
  }
  for (const Program& p : kPrograms) {
    const Result& r = realRuns.at(p.name)->result;
    Row row{"CPU of the wake-ups alone, at the host's cost", p.name, dash, dash, "", ""};
    if (r.ok && wakeUpCost > 0) {
      row.measured = std::to_string(r.wakeUps) + " x " + Ratio(wakeUpCost, 1000, 1) + " us / " + Seconds(r.wall) + " s";
      // 6000 wake-ups at 5000 ns each are 30 ms of CPU, which over 60 s of wall time is 0.05%.
      row.figure = Ratio(r.wakeUps * wakeUpCost * 100, r.wall, 2) + "%";
    }
    rows->push_back(row);
  }
}

void SimulationRows(const std::vector<Job*>& cpuRuns, const Job& traceRun, const Card& large, std::vector<Row>* rows) {
  std::vector<Nanos> cpus;
  // One result standing for all the CPU runs: ok if every run was, with the median CPU time and
  // the highest peak memory. MemoryRow can then take it like a single run's.
  Result c;
  c.ok = true;
  for (const Job* job : cpuRuns) {
    c.ok = c.ok && job->result.ok;
    cpus.push_back(job->result.cpu);
    c.maxRssKiB = std::max(c.maxRssKiB, job->result.maxRssKiB);
  }
  std::sort(cpus.begin(), cpus.end());
  // The third of five once sorted. There must be at least one run. A failed run's time is sorted
  // in as well, but c.ok is then false and the speed is not shown.
  c.cpu = cpus[cpus.size() / 2];
  const Result& t = traceRun.result;
  Row row{"simulation speed: machine s / CPU s, median of " + std::to_string(cpuRuns.size()), kFastest.name, dash,
          dash, ">= 2500", ""};
  // The smallest CPU time is a divisor below; when it is above zero, so are the median and the
  // largest.
  if (c.ok && t.ok && cpus.front() > 0) {
    // The spread, slowest to fastest.
    row.measured = Seconds(t.machine) + " s / " + Seconds(c.cpu) + " s (" + Ratio(t.machine, cpus.back(), 0) +
                   " to " + Ratio(t.machine, cpus.front(), 0) + ")";
    row.figure = Ratio(t.machine, c.cpu, 0);
    row.verdict = t.machine >= c.cpu * 2500 ? "ok" : "MISS";
  }
  rows->push_back(row);
  rows->push_back(MemoryRow("peak memory / (largest object + 4 MiB)", kFastest.name, c, large));
}

void RealTimeMemoryRows(const ByProgram& realRuns, const Card& card, std::vector<Row>* rows) {
  for (const Program& p : kPrograms) {
    rows->push_back(
        MemoryRow("peak memory / (largest object + 4 MiB), real time", p.name, realRuns.at(p.name)->result, card));
  }
}

void CardMemoryRow(const Job& tinyCount, const Job& singleCount, const Job& singleThumbnail, const Card& tiny,
                   std::vector<Row>* rows) {
  Row row{"card memory per picture beside its thumbnail", kFastest.name, dash, dash, "<= 256 B", ""};
  struct stat st;
  // The thumbnail's size comes from the file that the single-picture run left in its folder, so
  // without that file there is no figure.
  const bool thumbnail = stat((singleThumbnail.dir + "/thumb001.jpg").c_str(), &st) == 0;
  if (tinyCount.result.ok && singleCount.result.ok && singleThumbnail.result.ok && thumbnail) {
    const int64_t pictures = static_cast<int64_t>(tiny.sizes.size());
    // Both runs ask for the count alone, so subtracting the peaks removes the memory the program
    // needs whatever the card holds.
    const int64_t added = (tinyCount.result.maxRssKiB - singleCount.result.maxRssKiB) * kKiB;
    // The single-picture run already includes one picture, hence one fewer, and the tiny card must
    // hold at least two. With 4000 pictures and 8000 KiB added, 8192000 / 3999 is 2048 B each;
    // less a thumbnail of 1900 B, that leaves 148 B.
    const int64_t perPicture = added / (pictures - 1) - static_cast<int64_t>(st.st_size);
    row.measured = std::to_string(added / kKiB) + " KiB / " + std::to_string(pictures - 1) + " - " +
                   std::to_string(st.st_size) + " B";
    row.figure = std::to_string(perPicture) + " B";
    row.verdict = perPicture <= 256 ? "ok" : "MISS";
  }
  rows->push_back(row);
}

void EfficiencyRows(const std::map<std::string, Job*>& runs, const Card& card, std::vector<Row>* rows) {
  for (const Program& p : kPrograms) {
    for (int packet : kPackets) {
      // The key must be spelled as Plan in bench/bench.cpp builds it, program/packet, because at()
      // throws on an unknown one.
      const Result& r = runs.at(std::string(p.name) + "/" + std::to_string(packet))->result;
      Row row{"efficiency: payload B/s / (baud / 10), packet " + std::to_string(packet), p.name, dash, dash, "", ""};
      if (r.ok) {
        // payload / wall against baud / 10 bytes a second.
        const int64_t payload = card.Bytes();
        const int64_t bytesPerSecond = payload * kSecond / r.wall;
        row.measured = std::to_string(bytesPerSecond) + " B/s / " + std::to_string(p.baud / 10) + " B/s";
        // Worked from the payload and wall time, not from the truncated bytesPerSecond. At 115200
        // baud, 32 KiB in 3.2 s is 10240 B/s against 11520 B/s, or 0.889.
        row.figure = Ratio(payload * 10 * kSecond, r.wall * p.baud, 3);
      }
      rows->push_back(row);
    }
  }
}

bool TraceDecodeRows(const std::string& dir, std::vector<Row>* rows) {
  const TraceDecode d = MeasureTraceDecode(dir, PICPULL57_PATH, PICPULL_TRACE_PATH, 3'000'000);
  Row rate{"picpull-trace: lines decoded a second", dash, dash, dash, ">= 2000000", ""};
  Row mem{"picpull-trace: peak memory", dash, dash, dash, "<= 16 MiB", ""};
  if (d.ok) {
    // 3000000 lines in 1.2 s make 2500000 a second, which passes.
    const int64_t perSecond = d.lines * kSecond / d.wallNs;
    rate.measured = std::to_string(d.lines) + " lines / " + Seconds(d.wallNs) + " s";
    rate.figure = std::to_string(perSecond);
    rate.verdict = perSecond >= 2'000'000 ? "ok" : "MISS";
    mem.figure = std::to_string(d.maxRssKiB) + " KiB";
    mem.verdict = d.maxRssKiB <= 16 * 1024 ? "ok" : "MISS";
  } else {
    fprintf(stderr, "picpull-bench: picpull-trace: %s\n", d.why.c_str());
  }
  rows->push_back(rate);
  rows->push_back(mem);
  // False makes the whole bench exit with 1. A MISS does not: the measurement worked, whatever its
  // figure.
  return d.ok;
}

bool FtdiRow(const std::string& dir, const Card& shortCard, std::vector<Row>* rows) {
  const FtdiTimeline t = MeasureFtdiTimeline(dir, shortCard.dir, PICPULL115_PATH, CAMSIM_PATH, 16);
  Row row{"real wall through an FTDI adapter: ftdi=16 / ftdi=0, short card", "picpull115", dash, dash, "<= 1.05", ""};
  if (t.ok) {
    row.measured = Seconds(t.adapterNs) + " s / " + Seconds(t.plainNs) + " s";
    row.figure = Ratio(t.adapterNs, t.plainNs, 3);
    // The adapter run may take 5% longer: 42 s against 40 s without it still passes.
    row.verdict = t.adapterNs * 100 <= t.plainNs * 105 ? "ok" : "MISS";
  } else {
    fprintf(stderr, "picpull-bench: ftdi: %s\n", t.why.c_str());
  }
  rows->push_back(row);
  return t.ok;
}

}  // namespace bench
