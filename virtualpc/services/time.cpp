/*
 * Waits on the board's clock or for an interrupt, then runs the Ctrl-C check.
 */
#include "platform/time.h"

#include "virtualpc/board/board.h"
#include "virtualpc/services/break.h"

using virtualpc::TheBoard;

void Delay(uint16_t ms) {
  auto& b = TheBoard();
  b.Service(0);
  // Widened before multiplying: 5000 ms is 5,000,000,000 ns, more than 32 bits hold.
  b.WaitUntil(b.Now() + static_cast<virtualpc::Nanos>(ms) * 1'000'000, false);
  virtualpc::CheckBreak();
}

void WaitForInterrupt() {
  auto& b = TheBoard();
  b.Service(0);
  b.WaitUntil(virtualpc::kNever, true);
  virtualpc::CheckBreak();
}
