// The bench's table: one row a figure, printed in aligned columns, and the
// integer ratios its cells show.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/units.h"

namespace bench {

struct Row {
  std::string what;
  std::string program;
  std::string measured;  // the operands
  std::string figure;    // the ratio
  std::string target;
  std::string verdict;   // "ok", "MISS", or empty without a target
};

// a / b with `decimals` decimals, rounded, from integers only; a >= 0,
// b > 0, b * 10^decimals below 2^63 (a is split at b, so nothing larger is
// ever multiplied).
std::string Ratio(int64_t a, int64_t b, int decimals);

// Seconds with three decimals.
std::string Seconds(Nanos ns);

// The rows under a head line, each column as wide as its widest cell.
void PrintTable(const std::vector<Row>& rows);

}  // namespace bench
