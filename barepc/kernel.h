// What the parts of the bare-PC kernel give each other. Private to the
// bare-PC platform; the program sees only the platform's own headers.
#pragma once

#include <cstdint>

namespace barepc {

// cpu.cpp: the IDT and the vector table, with the kernel's handlers in it.
void InstallInterruptTable();

// timer.cpp: channel 0 of the 8254 at the BIOS's rate, the IRQ 0 handler
// that advances the BIOS tick count, and the time since the kernel started
// in PIT input clocks.
void SetUpTimer();
void TimerInterrupt();
uint64_t PitNow();

// keyboard.cpp: the IRQ 1 handler, and the Ctrl-C check: runs the SIGINT
// handler when a Ctrl-C is the next key.
void KeyboardInterrupt();
void CheckBreak();

// syscalls.cpp: where the heap ends.
void SetHeapLimit(uintptr_t limit);

// process.cpp: sends the exit frame and ends the machine with status;
// Halt ends it without a frame.
[[noreturn]] void PowerOff(int status);
[[noreturn]] void Halt(uint8_t status);

}  // namespace barepc
