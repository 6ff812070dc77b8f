/*
 * Holds the one board behind the platform calls and controls its lifetime. FirstBoard builds it
 * from the registered maker or from default options, while StartMachine replaces it with one built
 * from the caller's options; both go through BuildBoard and start the process state only once
 * g_board is set. The remaining functions pass requests to whatever TheBoard returns.
 */
#include "platform/machine.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/board.h"
#include "platform/process.h"

namespace platform {

// Also in process.cpp: what the first machine and every new one start.
void StartProcess();
void RestartProcess();

Board* g_board = nullptr;

namespace {

// Consulted by FirstBoard only; while it is null, default MachineOptions are used.
MachineOptions (*g_makeMachine)() = nullptr;

// Takes the options by value because the line is moved out of them into the board. A key script
// wins over the standard input when both are given, and an unreadable script or unwritable trace
// file ends the process with status 1.
Board* BuildBoard(MachineOptions o) {
  auto* board = new Board(o.clock, o.startTicks, o.com1Base, o.logBus);
  if (!o.keys.empty()) {
    std::vector<std::pair<Nanos, uint8_t>> keys;
    std::string error;
    if (!KeyboardSource::ParseScript(o.keys, &keys, &error)) {
      fprintf(stderr, "%s\n", error.c_str());
      std::exit(1);
    }
    board->UseKeyScript(std::move(keys));
  } else if (o.keyboardFromStdin) {
    board->UseStdinKeyboard();
  }
  if (!o.trace.empty()) {
    std::unique_ptr<TraceLine> trace = TraceLine::Open(o.trace);
    if (!trace) {
      fprintf(stderr, "picpull: cannot write the line trace %s: %s\n", o.trace.c_str(), strerror(errno));
      std::exit(1);
    }
    board->AttachTrace(std::move(trace));
  }
  board->Plug(std::move(o.line), false);
  if (o.lookUpCom1) board->LookUpCom1Later(o.lookUpCom1);
  return board;
}

}  // namespace

// The machine of the first platform call. Out of line: the platform calls
// inline TheBoard, and this runs once.
[[gnu::noinline]] Board& FirstBoard() {
  g_board = BuildBoard(g_makeMachine ? g_makeMachine() : MachineOptions{});
  StartProcess();
  return *g_board;
}

void StartMachine(MachineOptions options) {
  // The old board goes before the new one is built, and the pointer is cleared so that it does not
  // dangle in between.
  delete g_board;
  g_board = nullptr;
  g_board = BuildBoard(std::move(options));
  RestartProcess();
}

void StopMachine() {
  delete g_board;
  g_board = nullptr;
}

// Has no effect on a board that already exists.
void BuildMachinesWith(MachineOptions (*make)()) { g_makeMachine = make; }

void PlugIntoCom1(std::unique_ptr<Line> line) { TheBoard().Plug(std::move(line), true); }
void PlugDeviceIntoCom1(std::unique_ptr<SerialDevice> device) { TheBoard().PlugDevice(std::move(device)); }
void RemoveCom1() { TheBoard().RemoveCom1(); }

Nanos MachineTime() { return TheBoard().Now(); }
const std::vector<BusAccess>& BusLog() { return TheBoard().BusLog(); }
void ClearBusLog() { TheBoard().ClearBusLog(); }
const Uart8250& Com1Uart() { return TheBoard().Uart(); }
const Pic8259& InterruptController() { return TheBoard().Pic(); }
bool InterruptsEnabled() { return TheBoard().InterruptFlag(); }
uint32_t BiosTicks() { return TheBoard().Ticks(); }
uint64_t KeyboardChecks() { return TheBoard().KeyboardChecks(); }

}  // namespace platform
