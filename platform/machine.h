// The virtual PC behind the platform calls: clock, I/O bus, interrupt flag
// and vectors, 8259, the 8250 of the first serial port, BIOS data area,
// keyboard, and the line plugged into the UART.
//
// There are no threads. Every platform call services the machine first: it
// advances the clock by the call's cost, moves due characters between the
// line and the UART, and, while the interrupt flag is set, calls the handler
// of any interrupt the 8259 lets through. So the program's interrupt handler
// runs only at platform calls, exactly as if the CPU had taken the interrupt
// between two instructions there.
//
// The program never sees this header; tests use it to build a machine of
// their own and to look inside.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/cpu.h"
#include "platform/line.h"
#include "platform/pic8259.h"
#include "platform/registers.h"
#include "platform/uart8250.h"

namespace platform {

enum class ClockKind { kVirtual, kReal };

struct BusAccess {
  uint16_t port;
  uint8_t value;
  bool write;
  Nanos time;
};

// Ticks of the BIOS timer at 10:00 in the morning: where the virtual clock
// starts unless a test chooses another time of day.
inline constexpr uint32_t kDefaultStartTicks = 655433;

struct MachineOptions {
  ClockKind clock = ClockKind::kVirtual;
  uint16_t com1Base = kCom1Base;  // 0: the BIOS lists no first serial port
  std::unique_ptr<Line> line;    // what is plugged into it; nullptr: nothing
  uint32_t startTicks = kDefaultStartTicks;  // BIOS tick count at start (virtual clock)
  std::string keys;              // keys typed at machine times, "500ms:^Z,1s:a"
  bool keyboardFromStdin = false;  // read keys from the standard input
  std::string trace;             // file for the line trace; empty: none
  bool logBus = false;           // record every port access
};

// Replaces the machine the platform calls use (tests). Without it the first
// platform call builds one from the environment (PICPULL_COM1 and friends).
void StartMachine(MachineOptions options);

// What tests can see and steer.
Nanos MachineTime();
const std::vector<BusAccess>& BusLog();
void ClearBusLog();
const Uart8250& Com1Uart();
const Pic8259& InterruptController();
bool InterruptsEnabled();
uint32_t BiosTicks();
// How many times the keyboard status service has been asked.
uint64_t KeyboardChecks();
// Makes the next `count` allocations after `skip` successful ones fail.
void FailAllocations(int skip, int count);
// The size of the last allocation that succeeded.
size_t LastAllocationSize();

// For a test that runs the program many times in one process (a fuzzer):
// with a trap set, Exit and Abort run the exit hooks as usual and then call
// trap(status) instead of ending the process. The trap must not return; it
// jumps back into the test. While a trap is set, every exit hook registered
// stays registered for the next machine StartMachine builds, because the
// modules that register cleanup do so once per process and expect it to
// hold for the whole process. nullptr removes the trap (and those hooks).
void SetExitTrap(void (*trap)(int status));

}  // namespace platform
