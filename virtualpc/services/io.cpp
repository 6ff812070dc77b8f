/*
 * Forwards port reads and writes to the board unchanged.
 */
#include "platform/io.h"

#include "virtualpc/board/board.h"

using virtualpc::TheBoard;

uint8_t In(uint16_t port) { return TheBoard().In(port); }

void Out(uint16_t port, uint8_t value) { TheBoard().Out(port, value); }
