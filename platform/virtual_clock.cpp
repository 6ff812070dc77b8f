#include <algorithm>

#include "platform/board.h"
#include "platform/clock.h"

namespace platform {

void VirtualClock::WaitUntil(Board& board, Nanos deadline, bool stopAtTick) {
  const Nanos now = board.Now();
  Nanos target = deadline;
  if (stopAtTick) {
    // Jump to whatever comes next: a tick, a character, a key. Only what
    // lies ahead counts; what is due now has just run, and a key already
    // typed waits for the program to read it.
    target = std::min(target, board.NextTickTime());
    const Nanos ev = std::min(board.UartNextEvent(), board.LineNextEvent());
    if (ev > now) target = std::min(target, ev);
    const Nanos key = board.NextKeyTime();
    if (key > now) target = std::min(target, key);
  }
  board.AdvanceTo(target);
}

}  // namespace platform
