// Time on the virtual PC.
#pragma once

#include <cstdint>

// A pause of ms milliseconds during which interrupts keep being taken.
void Delay(uint16_t ms);

// Halts until the next interrupt or timer tick. Every loop that waits on
// something an interrupt brings calls this between its polls.
void WaitForInterrupt();
