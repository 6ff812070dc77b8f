// picpull115: runs the camera link at 115200 baud after the speed switch.
#pragma once

#include <cstdint>

namespace build {

inline constexpr uint32_t kTargetBaud = 115200;
// The argument of every protocol-step StepDelay: 20 ms.
inline constexpr uint16_t kStepDelay = 2;
inline constexpr const char kUsageLine[] = "Usage %s : -f startpage -t endpage [-T]\n";

}  // namespace build
