// I/O ports of the bare PC: the CPU's own in and out instructions.
#include "platform/io.h"
#include "barepc/x86.h"

uint8_t In(uint16_t port) { return barepc::InByte(port); }
void Out(uint16_t port, uint8_t value) { barepc::OutByte(port, value); }
