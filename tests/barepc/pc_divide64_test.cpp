// The bare PC's 64-bit division, which stands in for the compiler's, gives
// what the host's own division gives: at the edges of both widths, where
// the short way through 32 bits stops, with signs, and on a spread of
// operands of every length.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "barepc/divide64.h"

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

const std::vector<std::pair<uint64_t, uint64_t>> kEdges = {
    {0, 1},
    {1, 1},
    {7, 2},
    {0xFFFFFFFF, 1},
    {0xFFFFFFFF, 0xFFFFFFFF},
    {0x100000000, 1},
    {0x100000000, 0xFFFFFFFF},
    {0x100000000, 0x100000000},
    {0xFFFFFFFF, 0x100000000},
    {kMax, 1},
    {kMax, 2},
    {kMax, 0xFFFFFFFF},
    {kMax, 0x100000000},
    {kMax, kMax},
    {kMax - 1, kMax},
    {0x8000000000000000, 3},
    {20 * 104857600ull, 104857601},  // the progress dots' product of a large picture
};

TEST(Divide64, Unsigned) {
  std::vector<std::pair<uint64_t, uint64_t>> cases = kEdges;
  // Operands of every length from 1 to 64 bits, against each other.
  uint64_t x = 0x9E3779B97F4A7C15;
  for (int i = 0; i < 4096; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const uint64_t n = x >> (i % 64);
    const uint64_t d = (x * 0x2545F4914F6CDD1D) >> ((i / 64) % 64);
    if (d != 0) cases.push_back({n, d});
  }
  for (const auto& [n, d] : cases) {
    uint64_t r = 0;
    EXPECT_EQ(barepc::Divide64(n, d, &r), n / d) << n << " / " << d;
    EXPECT_EQ(r, n % d) << n << " % " << d;
  }
}

TEST(Divide64, Signed) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMaxSigned = std::numeric_limits<int64_t>::max();
  const std::vector<std::pair<int64_t, int64_t>> cases = {
      {7, 2},     {-7, 2},    {7, -2},          {-7, -2},   {0, -5},           {kMin, 1},
      {kMin, 2},  {kMin, -2}, {kMin, kMin},     {kMin, kMaxSigned}, {kMaxSigned, kMin}, {kMaxSigned, -1},
      {-1, kMin}, {kMin + 1, -1}, {-0x100000000, 0xFFFFFFFF}, {0x123456789A, -0x100000001},
  };
  for (const auto& [n, d] : cases) {
    int64_t r = 0;
    EXPECT_EQ(barepc::DivideSigned64(n, d, &r), n / d) << n << " / " << d;
    EXPECT_EQ(r, n % d) << n << " % " << d;
  }
  int64_t r = 0;
  EXPECT_EQ(barepc::DivideSigned64(kMin, -1, &r), kMin);
  EXPECT_EQ(r, 0);
}

}  // namespace
