/*
 * The program's two waits: each brings the board up to date, waits on it, then checks for Ctrl-C,
 * whose handler may run here.
 */
#include "platform/time.h"

#include "virtualpc/board.h"
#include "virtualpc/break.h"

using platform::BuiltBoard;
using platform::TheBoard;

void Delay(uint16_t ms) {
  auto& b = BuiltBoard();
  b.Service(0);
  b.WaitUntil(b.Now() + static_cast<platform::Nanos>(ms) * 1'000'000, false);
  platform::CheckBreak();
}

void WaitForInterrupt() {
  TheBoard().Service(0);
  auto& b = TheBoard();
  b.WaitUntil(platform::kNever, true);
  platform::CheckBreak();
}
