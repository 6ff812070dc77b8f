// The shortest a download can take by the protocol alone, the yardstick of
// the virtual clock's timeline.
#pragma once

#include "bench/cards.h"
#include "bench/programs.h"
#include "bench/units.h"

namespace bench {

// The shortest a download of every picture of a card can take by the
// protocol alone, worked out from the card: every character takes its ten
// bits at its speed, every byte sent is preceded by 2 ms, every step pause
// is taken, and the camera answers the moment a request's last character
// has arrived. The result is when the last character of the run ends,
// which is what the last line of a trace tells of a download.
Nanos ProtocolMinimum(const Program& p, int packet, const Card& card);

}  // namespace bench
