// The BIOS tick count's arithmetic: which tick a machine time falls in and
// when each tick begins, exact in 64-bit arithmetic.
#pragma once

#include <cstdint>

#include "wire/line.h"

namespace virtualpc {

using wire::Nanos;

// The BIOS timer: the PIT's 1193182 Hz divided by 65536, about 18.2 ticks a
// second, which both clocks turn into machine time.
inline constexpr int64_t kPitHz = 1193182;
inline constexpr int64_t kTickDivisor = 65536;
inline constexpr int64_t kNanosPerSecond = 1'000'000'000;

namespace tick_detail {
// Ticks per nanosecond, kPitHz / (kTickDivisor * kNanosPerSecond), in
// lowest terms: kNum / (kFive * 2^kTwoShift). 64-bit arithmetic suffices.
inline constexpr uint64_t kNum = 596591;
inline constexpr uint64_t kFive = 1953125;  // 5^9
inline constexpr int kTwoShift = 24;        // 2^24
static_assert(2 * kNum == kPitHz && (kFive << kTwoShift) * 2 == uint64_t{kTickDivisor} * kNanosPerSecond);

// x * m / d, rounded down or up, for a result below 2^64: x is split at
// d, so no product exceeds (d - 1) * m.
constexpr uint64_t MulDivDown(uint64_t x, uint64_t m, uint64_t d) { return x / d * m + x % d * m / d; }
constexpr uint64_t MulDivUp(uint64_t x, uint64_t m, uint64_t d) { return x / d * m + (x % d * m + d - 1) / d; }
static_assert((kFive - 1) * kNum < (uint64_t{1} << 41) && (kNum - 1) * kFive < (uint64_t{1} << 41));
}  // namespace tick_detail

// The number of BIOS ticks that have begun by machine time t (t >= 0)
// after the one the machine started in.
constexpr uint64_t TicksAt(Nanos t) {
  using namespace tick_detail;
  return MulDivDown(static_cast<uint64_t>(t), kNum, kFive) >> kTwoShift;
}

// When tick k begins: the first nanosecond t with
// t * kPitHz >= k * kTickDivisor * kNanosPerSecond. For any t >= 0,
// TickStart(TicksAt(t)) <= t < TickStart(TicksAt(t) + 1).
constexpr Nanos TickStart(uint64_t k) {
  using namespace tick_detail;
  return static_cast<Nanos>(MulDivUp(k << kTwoShift, kFive, kNum));
}

}  // namespace virtualpc
