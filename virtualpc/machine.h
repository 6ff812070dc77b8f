// Building the virtual PC the platform calls run on, for the host's start
// (launch/) and for tests, which also look inside; the program never sees
// it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/serial_device.h"
#include "platform/cpu.h"
#include "platform/registers.h"
#include "virtualpc/chips/pic8259.h"
#include "virtualpc/chips/uart8250.h"
#include "virtualpc/fast_paths/fast_paths.h"
#include "wire/line.h"

namespace virtualpc {

using wire::Line;
using wire::Nanos;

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

// What the first serial port has, plugged in when the program first looks
// up the port, so that a command line that is rejected never touches it.
struct Com1Plug {
  enum class Kind : uint8_t {
    kLine,       // MachineOptions::line alone, plugged in at the start
    kSimulated,  // the line `make` makes (the simulated camera)
    kDevice,     // the host serial device at `device`
    kNone,       // nothing: the BIOS lists no first serial port
  };
  Kind kind = Kind::kLine;
  std::string device;
  // Makes the line, or returns nullptr with the message for the user in
  // *error; the machine then ends the program (status 1).
  std::function<std::unique_ptr<Line>(std::string* error)> make;
};

struct MachineOptions {
  ClockKind clock = ClockKind::kVirtual;
  uint16_t com1Base = kCom1Base;  // 0: the BIOS lists no first serial port
  std::unique_ptr<Line> line;    // what is plugged into it; nullptr: nothing
  uint32_t startTicks = kDefaultStartTicks;  // BIOS tick count at start (virtual clock)
  std::string keys;              // keys typed at machine times, "500ms:^Z,1s:a"
  bool keyboardFromStdin = false;  // read keys from the terminal on the standard input, if it is one
  std::string trace;             // file for the line trace; empty: none
  bool logBus = false;           // record every port access
  bool fastPaths = FastPathsWanted();  // false: without what exists only for speed
  Com1Plug com1;
};

// Replaces the machine the platform calls use.
void StartMachine(MachineOptions options);

// Takes the machine down and frees all it holds; the next platform call
// builds one as the first call does.
void StopMachine();

// The options of the machine the first platform call builds, unless one was
// started before; without make, the defaults.
void BuildMachinesWith(MachineOptions (*make)());

// Plugs a line that hears only from the machine (a test's camera) into the
// first serial port now.
void PlugIntoCom1(std::unique_ptr<Line> line);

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

// For a test that runs the program many times in one process: Exit and
// Abort run the exit hooks, then trap(status), which must not return.
// Hooks registered under a trap stay for every later machine (the program
// registers each once per process); nullptr removes the trap and them.
void SetExitTrap(void (*trap)(int status));

}  // namespace virtualpc
