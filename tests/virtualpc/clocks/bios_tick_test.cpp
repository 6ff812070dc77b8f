// The BIOS tick count's arithmetic: which tick a machine time falls in and
// when each tick begins, exact for every machine time the clock holds, in
// 64-bit arithmetic on any target.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "virtualpc/clocks/bios_ticks.h"

using wire::Nanos;
using virtualpc::TicksAt;
using virtualpc::TickStart;

namespace {

constexpr uint64_t kPit = virtualpc::kPitHz;
constexpr uint64_t kDen = uint64_t{virtualpc::kTickDivisor} * virtualpc::kNanosPerSecond;

// a * b as two 64-bit halves, from 32-bit pieces.
struct Wide {
  uint64_t hi, lo;
  bool operator<=(const Wide& o) const { return hi != o.hi ? hi < o.hi : lo <= o.lo; }
};
Wide Multiply(uint64_t a, uint64_t b) {
  const uint64_t a0 = a & 0xFFFFFFFF, a1 = a >> 32, b0 = b & 0xFFFFFFFF, b1 = b >> 32;
  const uint64_t low = a0 * b0, mid1 = a1 * b0, mid2 = a0 * b1;
  const uint64_t carry = ((low >> 32) + (mid1 & 0xFFFFFFFF) + (mid2 & 0xFFFFFFFF)) >> 32;
  return {a1 * b1 + (mid1 >> 32) + (mid2 >> 32) + carry, low + (mid1 << 32) + (mid2 << 32)};
}

// The definition, searched for: tick k has begun at t once k * kDen <= t * kPit.
uint64_t ReferenceTicks(Nanos t) {
  uint64_t low = 0, high = uint64_t{1} << 40;  // k at low has begun, at high not
  while (high - low > 1) {
    const uint64_t mid = low + (high - low) / 2;
    if (Multiply(mid, kDen) <= Multiply(static_cast<uint64_t>(t), kPit)) {
      low = mid;
    } else {
      high = mid;
    }
  }
  return low;
}

TEST(BiosTicks, MachineTimesFallInTheirTicks) {
  struct Case {
    Nanos t;
    uint64_t ticks;
    Nanos start;  // of that tick
  };
  const Case cases[] = {
      {0, 0, 0},
      {54925401, 0, 0},
      {54925402, 1, 54925402},
      {86399853031641, 1573039, 86399798106241},  // the last tick of the first day
      {86399853031642, 1573040, 86399853031642},
      {86400000000000, 1573042, 86399962882444},
      {int64_t{1} << 40, 20018, 1099496680306},
      {(int64_t{1} << 53) + 1, 163989685, 9007199233779927},
      {int64_t{1} << 62, 83962718915, 4611686018405775482},
      {std::numeric_limits<Nanos>::max(), 167925437830, 9223372036811550963},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(TicksAt(c.t), c.ticks);
    EXPECT_EQ(TickStart(c.ticks), c.start);
  }
}

TEST(BiosTicks, AgreeWithTheDefinitionAcrossTheWholeRange) {
  // Times from a fixed generator at every magnitude, and the nanoseconds on
  // either side of the tick each falls in.
  uint64_t x = 0x9E3779B97F4A7C15;
  for (int i = 0; i < 20000; ++i) {
    x = x * 6364136223846793005 + 1442695040888963407;
    const Nanos t = static_cast<Nanos>((x >> 1) >> (i % 63));
    SCOPED_TRACE(t);
    const uint64_t k = TicksAt(t);
    ASSERT_EQ(k, ReferenceTicks(t));
    const Nanos start = TickStart(k);
    ASSERT_LE(start, t);
    ASSERT_EQ(ReferenceTicks(start), k);
    if (k > 0) {
      ASSERT_EQ(ReferenceTicks(start - 1), k - 1);
    }
    // The last tick's end lies beyond what the clock holds.
    if (k < TicksAt(std::numeric_limits<Nanos>::max())) {
      ASSERT_GT(TickStart(k + 1), t);
    }
  }
}

}  // namespace
