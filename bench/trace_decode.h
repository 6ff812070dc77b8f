// The bench's row for picpull-trace: how fast it decodes a long trace and
// how much memory that takes.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

struct TraceDecode {
  bool ok = false;
  std::string why;          // when not ok
  int64_t lines = 0;        // trace lines decoded
  int64_t wallNs = 0;       // the decode's wall time
  int64_t maxRssKiB = 0;    // its peak resident memory
};

// Downloads the sample card with picpull57 on the virtual clock into a
// trace under dir, repeats it with shifted times until it holds at least
// minLines lines, and times picpull-trace decoding it to /dev/null.
TraceDecode MeasureTraceDecode(const std::string& dir, const std::string& picpull57, const std::string& tool,
                               int64_t minLines);

}  // namespace bench
