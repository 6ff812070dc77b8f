// The three programs the bench runs, with what the protocol prescribes
// for each.
#pragma once

#include <cstdint>

#include "bench/units.h"

namespace bench {

struct Program {
  const char* name;
  const char* path;
  int64_t baud;  // the link speed after the switch
  Nanos step;    // the pause between protocol steps
};
inline const Program kPrograms[] = {
    {"picpull57", PICPULL57_PATH, 57600, 20 * kMillisecond},
    {"picpull115", PICPULL115_PATH, 115200, 20 * kMillisecond},
    {"picpull38", PICPULL38_PATH, 38400, 30 * kMillisecond},
};
inline const Program& kFastest = kPrograms[1];

// What the camera sends per data packet unless told otherwise.
inline constexpr int kDefaultPacket = 2048;

}  // namespace bench
