/*
 * Polls or waits for keys held by the board, charging kServiceCost once per call.
 */
#include "platform/keyboard.h"

#include "virtualpc/board/board.h"
#include "virtualpc/services/break.h"

using virtualpc::TheBoard;

bool KeyPressed() {
  auto& b = TheBoard();
  b.Service(virtualpc::kServiceCost);
  b.CountKeyboardCheck();
  // This may take a waiting 0x03 off the queue, so the peek comes after it.
  virtualpc::CheckBreak();
  return b.PeekKey() >= 0;
}

int ReadKey() {
  auto& b = TheBoard();
  b.Service(virtualpc::kServiceCost);
  for (;;) {
    const int key = b.PeekKey();
    if (key >= 0) {
      b.TakeKey();
      return key;
    }
    b.WaitUntil(virtualpc::kNever, true);
  }
}
