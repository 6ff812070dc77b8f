// The virtual clock's two calls, inline for the board, which calls them
// directly and waits through one for nearly every character.
#pragma once

#include <algorithm>

#include "virtualpc/board/board.h"
#include "virtualpc/clocks/clock.h"

namespace virtualpc {

inline void VirtualClock::Service(Board& board, Nanos cost) { board.AdvanceTo(board.Now() + cost); }

// With stopAtTick the wait jumps to what comes next: a tick, a character, a
// key. Only what lies ahead counts: what is due now has just run, and a key
// already typed waits for the program to read it.
inline void VirtualClock::WaitUntil(Board& board, Nanos deadline, bool stopAtTick) {
  const Nanos now = board.Now();
  Nanos target = deadline;
  if (stopAtTick) {
    target = std::min(target, board.NextTickTime());
    const Nanos ev = std::min(board.UartNextEvent(), board.LineNextEvent());
    if (ev > now) target = std::min(target, ev);
    const Nanos key = board.NextKeyTime();
    if (key > now) target = std::min(target, key);
  }
  board.AdvanceTo(target);
}

}  // namespace virtualpc
