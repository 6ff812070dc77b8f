// The CPU's interrupt flag and interrupt vector table.
//
// A handler is a plain function. When the CPU takes an interrupt it clears
// the interrupt flag, calls the handler from the vector table and, when the
// handler returns (the interrupt return), restores the flag it found.
#pragma once

#include <cstdint>

using InterruptHandler = void (*)();

void DisableInterrupts();
void EnableInterrupts();

InterruptHandler GetVector(uint8_t number);
void SetVector(uint8_t number, InterruptHandler handler);
