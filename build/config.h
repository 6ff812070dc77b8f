// The values that differ between the three programs, from the configuration
// this program is built with. A configuration names its target speed once;
// the speed value the camera takes for it follows here.
#pragma once

#include <cstdint>

#ifndef PICPULL_BUILD_CONFIG
#error "PICPULL_BUILD_CONFIG names the program's configuration, e.g. build/picpull57.h"
#endif
#include PICPULL_BUILD_CONFIG

namespace build {

// The camera's speed register value for a line speed (0 for none).
constexpr uint8_t SpeedValue(uint32_t baud) {
  switch (baud) {
    case 9600: return 1;
    case 19200: return 2;
    case 38400: return 3;
    case 57600: return 4;
    case 115200: return 5;
    default: return 0;
  }
}

inline constexpr uint8_t kTargetSpeedValue = SpeedValue(kTargetBaud);
static_assert(kTargetSpeedValue >= 3, "the target speed must be one the camera can switch to");

}  // namespace build
