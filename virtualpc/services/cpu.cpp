/*
 * Passes interrupt flag and vector requests to the board, servicing it on each call.
 */
#include "platform/cpu.h"

#include "virtualpc/board/board.h"

using virtualpc::TheBoard;

void DisableInterrupts() {
  TheBoard().ServiceCli();
  TheBoard().ClearInterruptFlag();
}

void EnableInterrupts() {
  // The flag is set before servicing, the reverse of DisableInterrupts, so ServiceSti already runs
  // with interrupts enabled.
  TheBoard().SetInterruptFlag();
  TheBoard().ServiceSti();
}

InterruptHandler GetVector(uint8_t number) {
  auto& b = TheBoard();
  b.Service(virtualpc::kServiceCost);
  return b.Vector(number);
}

void SetVector(uint8_t number, InterruptHandler handler) {
  auto& b = TheBoard();
  b.Service(virtualpc::kServiceCost);
  b.SetVector(number, handler);
}
