/*
 * Both waits service the board, block in WaitUntil and then run the Ctrl-C check, so a break takes
 * effect before the caller resumes.
 */
#include "platform/time.h"

#include "virtualpc/board.h"
#include "virtualpc/break.h"

using virtualpc::BuiltBoard;
using virtualpc::TheBoard;

void Delay(uint16_t ms) {
  auto& b = BuiltBoard();
  b.Service(0);
  b.WaitUntil(b.Now() + static_cast<virtualpc::Nanos>(ms) * 1'000'000, false);
  virtualpc::CheckBreak();
}

void WaitForInterrupt() {
  TheBoard().Service(0);
  auto& b = TheBoard();
  b.WaitUntil(virtualpc::kNever, true);
  virtualpc::CheckBreak();
}
