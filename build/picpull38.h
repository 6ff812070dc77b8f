// picpull38: runs the camera link at 38400 baud after the speed switch.
#pragma once

#include <cstdint>

namespace build {

inline constexpr uint32_t kTargetBaud = 38400;
// The argument of every protocol-step StepDelay: 30 ms.
inline constexpr uint16_t kStepDelay = 3;
inline constexpr const char kUsageLine[] = "Usage %s : -s speed -f startpage -t endpage [-T]\n";

}  // namespace build
