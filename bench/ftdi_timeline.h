// The bench's row for camsim's ftdi= option: a download in real time
// through an FTDI adapter's receive path at its default latency timer,
// against the same download without it.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

struct FtdiTimeline {
  bool ok = false;
  std::string why;        // when not ok
  int64_t plainNs = 0;    // the download's wall time, camsim ftdi=0
  int64_t adapterNs = 0;  // the same with ftdi=latencyMs
};

// Downloads the card in folder card (whose files the download must give
// back byte for byte) with the program from camsim over a pty, once with
// ftdi=0 and once with ftdi=latencyMs, into folders under dir.
FtdiTimeline MeasureFtdiTimeline(const std::string& dir, const std::string& card, const std::string& program,
                                 const std::string& camsim, int latencyMs);

}  // namespace bench
