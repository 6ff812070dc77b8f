// Exit, abnormal termination, the exit hooks, Ctrl-C, and the end of the
// console: every way the program ends goes through here.
#include "platform/process.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/console.h"
#include "host/keyboard_source.h"
#include "host/serial_device.h"
#include "host/signals.h"
#include "virtualpc/board/board.h"
#include "virtualpc/machine.h"
#include "virtualpc/services/break.h"

namespace virtualpc {

namespace {

// How long a program ended by a signal gives the console to write what it
// holds (a stopped terminal costs no more).
constexpr int kSignalConsoleGraceMs = 50;

SignalHandler g_sigintHandler = nullptr;
// The program's Ctrl-C handler is running: the console gets no more time
// than after a signal.
bool g_breakHandlerRunning = false;

std::vector<void (*)()> g_exitHooks;
bool g_exiting = false;
// How the program ends, for the trace's last line: an exit status, or the
// signal that ends it.
bool g_endSignalled = false;
int g_endNumber = 0;
// SetExitTrap's trap, and the hooks every new machine starts with.
void (*g_exitTrap)(int) = nullptr;
std::vector<void (*)()> g_trappedHooks;

void OnHostSigint(int) { host::g_sigint = 1; }
void OnHostTerminate(int sig) {
  host::g_terminate = sig;
  if (g_board) g_board->EndQuietSpan();
}

// Puts the line back, after stopping a camera on a device with a break
// when interrupted, and ends the trace: the break, then how the program
// ends, and all of it written out.
void PutTheLineBack(bool interrupted, bool signalled, int number) {
  TraceLine* trace = g_board ? g_board->Trace() : nullptr;
  if (interrupted && host::QuietSerialDevices() && trace) trace->Break(host::kBreakBaud);
  host::RestoreSerialDevices();
  if (trace) {
    trace->End(signalled, number);
    trace->Flush();
  }
}

// interrupted: the run did not come to its end (a signal, Ctrl-C, a
// failure), so the camera may be in the middle of an answer.
void RunExitHooks(bool interrupted) {
  if (g_exiting) return;
  g_exiting = true;
  while (!g_exitHooks.empty()) {
    void (*hook)() = g_exitHooks.back();
    g_exitHooks.pop_back();
    hook();
  }
  host::KeyboardSource::RestoreTerminal();
  PutTheLineBack(interrupted, g_endSignalled, g_endNumber);
}

void EndsWith(bool signalled, int number) {
  if (g_exiting) return;
  g_endSignalled = signalled;
  g_endNumber = number;
}

// A signal that came while the program waits for the console to take its
// text: the wait ends, and the signal ends the program as it would anywhere.
bool SignalArrived() { return host::g_terminate != 0 || host::g_sigint != 0; }

// Everything the console holds is written, however long that takes; a run
// that Ctrl-C ends gives it no more time than a signal would.
void WaitForConsole() {
  if (g_breakHandlerRunning) {
    host::DrainConsoleBriefly(kSignalConsoleGraceMs);
    return;
  }
  while (!host::DrainConsole(SignalArrived)) {
    TerminateBySignal(host::g_terminate ? static_cast<int>(host::g_terminate) : SIGINT);
  }
}

// Once the line's work is over: the console gets what it holds, and a
// failed write to the standard output is reported once and fails the run.
bool g_consoleFinished = false;

int FinishConsole(int status) {
  if (g_consoleFinished) return status;
  g_consoleFinished = true;
  // Another program may open the device while the console drains.
  if (g_board) g_board->ReleaseDevice();
  WaitForConsole();
  const int error = host::StandardOutputError();
  if (error == 0) return status;
  fprintf(stderr, "picpull: write error on standard output: %s\n", strerror(error));
  WaitForConsole();
  return status == 0 ? 1 : status;
}

// The status once the trace is complete: one not written whole fails the run.
int StatusWithTrace(int status) {
  TraceLine* trace = g_board ? g_board->Trace() : nullptr;
  if (!trace || trace->Flush()) return status;
  trace->Report();
  return status == 0 ? 1 : status;
}

}  // namespace

[[noreturn]] void TerminateBySignal(int sig) {
  EndsWith(true, sig);
  RunExitHooks(true);
  host::DrainConsoleBriefly(kSignalConsoleGraceMs);
  signal(sig, SIG_DFL);
  raise(sig);
  _exit(128 + sig);
}

void CheckBreak() {
  Board& board = TheBoard();
  bool pressed = host::g_sigint != 0;
  host::g_sigint = 0;
  if (board.PeekKey() == 0x03) {
    board.TakeKey();
    pressed = true;
  }
  if (!pressed) return;
  if (g_sigintHandler) {
    g_breakHandlerRunning = true;
    g_sigintHandler(SIGINT);
    g_breakHandlerRunning = false;
    return;
  }
  // No handler installed: the host's default, the program is killed.
  signal(SIGINT, SIG_DFL);
  host::KeyboardSource::RestoreTerminal();
  PutTheLineBack(true, true, SIGINT);
  host::DrainConsoleBriefly(kSignalConsoleGraceMs);
  raise(SIGINT);
}

void StartProcess() {
  // Without a console the streams write straight to their descriptors.
  (void)host::StartConsole();
  atexit([] {
    RunExitHooks(false);
    FinishConsole(0);
  });
  host::CatchTerminatingSignals(OnHostTerminate);
}

void RestartProcess() {
  host::g_sigint = 0;
  g_sigintHandler = nullptr;
  g_exiting = false;
  g_endSignalled = false;
  g_endNumber = 0;
  g_breakHandlerRunning = false;  // a trap may have left a handler's Exit
  g_consoleFinished = false;
  g_exitHooks = g_trappedHooks;
}

void SetExitTrap(void (*trap)(int status)) {
  g_exitTrap = trap;
  g_trappedHooks.clear();
}

}  // namespace virtualpc

void PrepareProcess() { host::PrepareHostProcess(); }

void InstallSigintHandler(SignalHandler handler) {
  virtualpc::TheBoard();  // the machine the handler is for
  virtualpc::g_sigintHandler = handler;
  // Started with SIGINT ignored (a script's background job, a trap ''),
  // the host's Ctrl-C stays ignored; a Ctrl-C key still reaches handler.
  host::CatchUnlessIgnored(SIGINT, virtualpc::OnHostSigint);
}

void Exit(int status) {
  virtualpc::EndsWith(false, status);
  virtualpc::RunExitHooks(status != 0);
  status = virtualpc::StatusWithTrace(status);
  status = virtualpc::FinishConsole(status);
  if (virtualpc::g_exitTrap) virtualpc::g_exitTrap(status);
  host::StopConsole();
  std::exit(status);
}

void Abort() {
  fputs("Abnormal program termination\n", stderr);
  virtualpc::EndsWith(false, 3);
  virtualpc::RunExitHooks(true);
  virtualpc::StatusWithTrace(3);
  fflush(nullptr);
  virtualpc::FinishConsole(3);
  if (virtualpc::g_exitTrap) virtualpc::g_exitTrap(3);
  host::StopConsole();
  _exit(3);
}

void AtProgramExit(void (*hook)()) {
  virtualpc::g_exitHooks.push_back(hook);
  if (virtualpc::g_exitTrap) virtualpc::g_trappedHooks.push_back(hook);
}
