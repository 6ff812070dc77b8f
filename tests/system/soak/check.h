// The soak's check of one run: how it ended, what it printed, its line's
// timing and the files in its folder, against what the program may do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/system/soak/case.h"

namespace soak {

// What a run left, as the check reads it.
struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  bool timedOut = false;
  std::string out, err;
  int64_t lastUs = -1;   // machine time of the last character on the wire
  int64_t silenceUs = 0;  // the longest time without a character on the wire
  std::vector<std::string> badTraceLines;  // lines of the trace that are no character on the wire
};

enum class Verdict { kCompleted, kFailedAsSpecified, kViolation, kUnnoticeable };

struct Checked {
  Verdict verdict = Verdict::kCompleted;
  std::vector<std::string> problems;
  bool sizeAskedAgain = false;  // noise spoiled a size reply's checksum
};

// The verdict on a run of c in the folder root, which its bounds allow
// budgetUs of machine time, with the problems of a violation.
Checked Check(const Case& c, const std::string& root, const Outcome& o, int64_t budgetUs);

}  // namespace soak
