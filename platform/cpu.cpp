/*
 * Passes interrupt flag and vector calls to the board, servicing it on the way.
 */
#include "platform/cpu.h"

#include "platform/board.h"

using platform::TheBoard;

void DisableInterrupts() {
  auto& b = TheBoard();
  b.Service(0);
  b.ClearInterruptFlag();
}

void EnableInterrupts() {
  auto& b = TheBoard();
  // The flag is set before servicing, so an interrupt already waiting can be taken within this
  // call.
  b.SetInterruptFlag();
  b.Service(0);
}

InterruptHandler GetVector(uint8_t number) {
  auto& b = TheBoard();
  b.Service(platform::kServiceCost);
  return b.Vector(number);
}

void SetVector(uint8_t number, InterruptHandler handler) {
  auto& b = TheBoard();
  b.Service(platform::kServiceCost);
  b.SetVector(number, handler);
}
