// The compiler's helpers for 64-bit division, which 32-bit code calls for
// every 64-bit / and %. Nothing else of the compiler's helper library is
// linked (barepc/CMakeLists.txt).
#include <cstdint>

#include "barepc/divide64.h"

namespace {

// Division by zero raises the CPU's divide error, as a division the CPU
// does itself would. Both operands are unknown to the compiler, which
// would otherwise turn 1 / x into a comparison.
uint64_t DivideByZero() {
  volatile uint32_t one = 1, zero = 0;
  return one / zero;
}

}  // namespace

extern "C" {

uint64_t __udivdi3(uint64_t n, uint64_t d) {
  if (d == 0) return DivideByZero();
  uint64_t r;
  return barepc::Divide64(n, d, &r);
}

uint64_t __umoddi3(uint64_t n, uint64_t d) {
  if (d == 0) return DivideByZero();
  uint64_t r;
  barepc::Divide64(n, d, &r);
  return r;
}

int64_t __divdi3(int64_t n, int64_t d) {
  if (d == 0) return static_cast<int64_t>(DivideByZero());
  int64_t r;
  return barepc::DivideSigned64(n, d, &r);
}

int64_t __moddi3(int64_t n, int64_t d) {
  if (d == 0) return static_cast<int64_t>(DivideByZero());
  int64_t r;
  barepc::DivideSigned64(n, d, &r);
  return r;
}

}  // extern "C"
