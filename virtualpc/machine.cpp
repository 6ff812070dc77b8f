/*
 * Builds the one board that platform calls run on and owns it through g_board. FirstBoard makes it
 * on demand, from the registered maker's options or the defaults, while StartMachine puts a new
 * one in place of whatever is there. BuildBoard applies keys, trace and line at once but leaves
 * any other first serial port choice to a callback for when the port is looked up.
 */
#include "virtualpc/machine.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/process.h"
#include "virtualpc/board/board.h"

namespace virtualpc {

// Also in process.cpp: what the first machine and every new one start.
void StartProcess();
void RestartProcess();

Board* g_board = nullptr;

namespace {

MachineOptions (*g_makeMachine)() = nullptr;

// Plugs in what the first serial port has, once the program looks it up.
void PlugCom1(Board& board, const Com1Plug& plug) {
  std::string error;
  switch (plug.kind) {
    case Com1Plug::Kind::kLine:
      return;
    case Com1Plug::Kind::kNone:
      board.RemoveCom1();
      return;
    case Com1Plug::Kind::kSimulated:
      if (std::unique_ptr<Line> line = plug.make(&error)) {
        board.Plug(std::move(line), true);
        return;
      }
      break;
    case Com1Plug::Kind::kDevice:
      if (host::Result<std::unique_ptr<host::SerialDevice>> device = host::OpenSerialDevice(plug.device)) {
        board.PlugDevice(std::move(device).Value());
        return;
      } else {
        error = device.Reason();
      }
      break;
  }
  // Reached only when making the line or opening the device failed, with the reason in error.
  fprintf(stderr, "%s\n", error.c_str());
  Exit(1);
}

Board* BuildBoard(MachineOptions o) {
  auto* board = new Board(o.clock, o.startTicks, o.com1Base, o.logBus, o.fastPaths);
  // A key script wins: with both set, keyboardFromStdin is ignored.
  if (!o.keys.empty()) {
    host::Result<std::vector<std::pair<Nanos, uint8_t>>> keys = host::KeyboardSource::ParseScript(o.keys);
    if (!keys) {
      fprintf(stderr, "%s\n", keys.Reason().c_str());
      std::exit(1);
    }
    board->UseKeyScript(std::move(keys).Value());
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
  if (o.com1.kind != Com1Plug::Kind::kLine) {
    // The options are gone by the time this runs, so the plug moves into the callback.
    board->LookUpCom1Later([board, plug = std::move(o.com1)] { PlugCom1(*board, plug); });
  }
  return board;
}

}  // namespace

// The machine of the first platform call. Out of line, as it runs once.
[[gnu::noinline]] Board& FirstBoard() {
  if (g_board) return *g_board;
  g_board = BuildBoard(g_makeMachine ? g_makeMachine() : MachineOptions{});
  // Runs once g_board is set, so that a platform call made from here finds this board instead of
  // building another.
  StartProcess();
  return *g_board;
}

void StartMachine(MachineOptions options) {
  delete g_board;
  // Cleared before the build, since BuildBoard may end the process and g_board must not point at a
  // freed board meanwhile.
  g_board = nullptr;
  g_board = BuildBoard(std::move(options));
  RestartProcess();
}

void StopMachine() {
  delete g_board;
  g_board = nullptr;
}

// Leaves a board already built as it is; the maker counts the next time FirstBoard has to build
// one.
void BuildMachinesWith(MachineOptions (*make)()) { g_makeMachine = make; }

void PlugIntoCom1(std::unique_ptr<Line> line) { TheBoard().Plug(std::move(line), true); }

Nanos MachineTime() { return TheBoard().Now(); }
const std::vector<BusAccess>& BusLog() { return TheBoard().BusLog(); }
void ClearBusLog() { TheBoard().ClearBusLog(); }
const Uart8250& Com1Uart() { return TheBoard().Uart(); }
const Pic8259& InterruptController() { return TheBoard().Pic(); }
bool InterruptsEnabled() { return TheBoard().InterruptFlag(); }
uint32_t BiosTicks() { return TheBoard().Ticks(); }
uint64_t KeyboardChecks() { return TheBoard().KeyboardChecks(); }

}  // namespace virtualpc
