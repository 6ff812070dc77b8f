// picpull57: runs the camera link at 57600 baud after the speed switch.
#pragma once

#include <cstdint>

namespace build {

inline constexpr uint32_t kTargetBaud = 57600;
// The argument of every protocol-step StepDelay: 20 ms.
inline constexpr uint16_t kStepDelay = 2;
inline constexpr const char kUsageLine[] = "Usage %s : -s speed -f startpage -t endpage [-T]\n";

}  // namespace build
