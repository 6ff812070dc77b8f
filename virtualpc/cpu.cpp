#include "platform/cpu.h"

#include "virtualpc/board.h"

using virtualpc::BuiltBoard;
using virtualpc::TheBoard;

void DisableInterrupts() {
  TheBoard().ServiceCli();
  TheBoard().ClearInterruptFlag();
}

void EnableInterrupts() {
  // On the stand-in the flag is set for nothing: a board starts with it set.
  TheBoard().SetInterruptFlag();
  TheBoard().ServiceSti();
}

InterruptHandler GetVector(uint8_t number) {
  auto& b = BuiltBoard();
  b.Service(virtualpc::kServiceCost);
  return b.Vector(number);
}

void SetVector(uint8_t number, InterruptHandler handler) {
  auto& b = BuiltBoard();
  b.Service(virtualpc::kServiceCost);
  b.SetVector(number, handler);
}
