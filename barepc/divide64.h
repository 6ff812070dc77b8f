// 64-bit division from 32-bit operations, for the bare PC's stand-ins of
// the compiler's helpers; header-only, so that a host test can compare it
// with the host's division.
#pragma once

#include <cstdint>

namespace barepc {

// n / d, and n % d in *remainder; d must not be 0.
inline uint64_t Divide64(uint64_t n, uint64_t d, uint64_t* remainder) {
  if ((n >> 32) == 0 && (d >> 32) == 0) {
    const uint32_t n32 = static_cast<uint32_t>(n), d32 = static_cast<uint32_t>(d);
    *remainder = n32 % d32;
    return n32 / d32;
  }
  // Long division, one bit at a time from n's highest set bit: no step
  // needs more than shifts, compares and subtractions.
  int bit = 63;
  while (bit > 0 && !((n >> bit) & 1)) --bit;
  uint64_t quotient = 0, rest = 0;
  for (; bit >= 0; --bit) {
    rest = (rest << 1) | ((n >> bit) & 1);
    if (rest >= d) {
      rest -= d;
      quotient |= uint64_t{1} << bit;
    }
  }
  *remainder = rest;
  return quotient;
}

// As C++ divides: the quotient rounds toward zero, the remainder takes n's
// sign; d must not be 0, and INT64_MIN / -1 gives INT64_MIN.
inline int64_t DivideSigned64(int64_t n, int64_t d, int64_t* remainder) {
  const auto magnitude = [](int64_t v) { return v < 0 ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v); };
  uint64_t r;
  const uint64_t q = Divide64(magnitude(n), magnitude(d), &r);
  *remainder = static_cast<int64_t>(n < 0 ? ~r + 1 : r);
  return static_cast<int64_t>((n < 0) != (d < 0) ? ~q + 1 : q);
}

}  // namespace barepc
