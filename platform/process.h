// Signals, exit and abnormal termination.
#pragma once

using SignalHandler = void (*)(int);

// The program's first step, before it reads its command line: every closed
// standard descriptor is opened on /dev/null, and a file-size limit or the
// terminal of a background job makes a write fail or wait rather than stop
// or kill the program.
void PrepareProcess();

// Installs the handler DOS calls when the user presses Ctrl-C. A Ctrl-C is
// acted on at the keyboard status service, at Delay and at
// WaitForInterrupt, never in the middle of other code.
void InstallSigintHandler(SignalHandler handler);

// Ends the program with status. Everything registered with AtProgramExit
// runs first, newest first.
[[noreturn]] void Exit(int status);

// The standard abnormal termination: "Abnormal program termination" and a
// line end on the standard error stream, exit status 3.
[[noreturn]] void Abort();

// Registers cleanup that must run however the program ends (normal end,
// Exit, Abort, a terminating signal).
void AtProgramExit(void (*hook)());
