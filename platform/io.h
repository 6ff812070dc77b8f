// I/O port access of the virtual PC: each access is one ISA bus cycle.
#pragma once

#include <cstdint>

uint8_t In(uint16_t port);
void Out(uint16_t port, uint8_t value);
