/*
 * Keyboard services: each charges the service cost before looking at the keys.
 */
#include "platform/keyboard.h"

#include "virtualpc/board.h"
#include "virtualpc/break.h"

using platform::BuiltBoard;

bool KeyPressed() {
  auto& b = BuiltBoard();
  b.Service(platform::kServiceCost);
  b.CountKeyboardCheck();
  platform::CheckBreak();
  return b.PeekKey() >= 0;
}

int ReadKey() {
  auto& b = BuiltBoard();
  b.Service(platform::kServiceCost);
  for (;;) {
    const int key = b.PeekKey();
    if (key >= 0) {
      b.TakeKey();
      return key;
    }
    // There is no deadline; a tick or event ends the wait, and the loop looks again.
    b.WaitUntil(platform::kNever, true);
  }
}
