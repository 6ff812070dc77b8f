// Two things of the host that the platform's real clock, its serial
// devices, camsim and the benchmarks all need: the monotonic clock, and the
// termios speed codes with the baud rates they stand for.
#pragma once

#include <termios.h>

#include <cstdint>

namespace platform {

// The host's monotonic clock in nanoseconds (from an arbitrary start).
int64_t HostMonotonicNs();

// The slowest speed a terminal lists (B50).
inline constexpr uint32_t kSlowestHostBaud = 50;

// The termios speed for baud: the listed one, else the nearest by ratio
// (a UART divisor gives speeds no terminal lists). Never B0, which hangs
// up the line.
speed_t NearestHostSpeed(uint32_t baud);

// The termios speed for exactly baud; false when the host has none.
bool ExactHostSpeed(uint32_t baud, speed_t* code);

// The baud rate of a termios speed; 0 for B0 (hung up) and for anything
// not listed.
uint32_t BaudOfHostSpeed(speed_t code);

}  // namespace platform
