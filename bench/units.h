// The bench's units: integer nanoseconds and bytes.
#pragma once

#include <cstdint>

namespace bench {

using Nanos = int64_t;
inline constexpr Nanos kMillisecond = 1'000'000;
inline constexpr Nanos kSecond = 1000 * kMillisecond;
inline constexpr int64_t kKiB = 1024;
inline constexpr int64_t kMiB = 1024 * kKiB;

}  // namespace bench
