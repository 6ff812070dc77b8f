/*
 * Reads the host's monotonic clock and translates between baud rates and termios speed codes. The
 * translations all search one table, whose ascending order the nearest-speed search relies on.
 */
#include "platform/host.h"

#include <ctime>

namespace platform {

namespace {

struct HostSpeed {
  uint32_t baud;
  speed_t code;
};
// Slowest first.
constexpr HostSpeed kHostSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};
static_assert(kHostSpeeds[0].baud == kSlowestHostBaud);

}  // namespace

int64_t HostMonotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

speed_t NearestHostSpeed(uint32_t baud) {
  const HostSpeed* prev = nullptr;
  for (const HostSpeed& s : kHostSpeeds) {
    if (s.baud == baud) return s.code;
    if (s.baud > baud) {
      // Anything below 50, 0 included, gets B50.
      if (!prev) return s.code;
      // Nearest by ratio: below the geometric mean of the two neighbours
      // the slower one is closer.
      const uint64_t b = baud;
      // Squares avoid a root and need 64 bits. For 12000, between 9600 and 19200, 144,000,000 is
      // below 184,320,000 and gives B9600; 14000 squares to 196,000,000 and gives B19200.
      return b * b < static_cast<uint64_t>(prev->baud) * s.baud ? prev->code : s.code;
    }
    prev = &s;
  }
  // Reached only above 921600, with prev on the table's last entry.
  return prev->code;
}

bool ExactHostSpeed(uint32_t baud, speed_t* code) {
  for (const HostSpeed& s : kHostSpeeds) {
    if (s.baud == baud) {
      *code = s.code;
      return true;
    }
  }
  return false;
}

uint32_t BaudOfHostSpeed(speed_t code) {
  for (const HostSpeed& s : kHostSpeeds)
    if (s.code == code) return s.baud;
  return 0;
}

}  // namespace platform
