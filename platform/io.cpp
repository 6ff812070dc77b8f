/*
 * Services the board before each port access, then performs it on the bus.
 */
#include "platform/io.h"

#include "platform/board.h"

using platform::TheBoard;

uint8_t In(uint16_t port) {
  auto& b = TheBoard();
  b.ServiceIo();
  return b.BusRead(port);
}

void Out(uint16_t port, uint8_t value) {
  auto& b = TheBoard();
  b.ServiceIo();
  b.BusWrite(port, value);
}
