// I/O ports of the bare PC: the CPU's own in and out instructions.
#include "platform/io.h"
#include "barepc/x86.h"

uint8_t In(uint16_t port) { return pc::InByte(port); }
void Out(uint16_t port, uint8_t value) { pc::OutByte(port, value); }
