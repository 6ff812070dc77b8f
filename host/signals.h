// How the program stands to the host's signals, and its first steps as a
// process: what a shell, cron or a script hands it is not always what it
// needs.
#pragma once

#include <csignal>

namespace host {

// Set by the host's SIGINT handler: a Ctrl-C for the next break check.
extern volatile sig_atomic_t g_sigint;
// A signal that ends the program (SIGTERM, SIGHUP, SIGPIPE, SIGQUIT...):
// the program ends at its next platform call, after the same cleanup as any
// other way out, and then by that signal.
extern volatile sig_atomic_t g_terminate;

using HostSignalHandler = void (*)(int);

// The process's first steps on the host: every closed standard descriptor
// opened on /dev/null, SIGXFSZ, SIGTTOU and SIGTTIN ignored.
void PrepareHostProcess();

// Installs handler for sig, unless the program was started with sig
// ignored: nohup, a script's trap '' or a shell's background job ask for
// it to be ignored, and it stays so. True when the handler is installed.
// flags are sigaction's (SA_RESTART for a signal that ends nothing).
bool CatchUnlessIgnored(int sig, HostSignalHandler handler, int flags = 0);

// Every signal that has the program's handler: a wait holds them back while
// it looks at their flags and lets them in only inside the host's wait, so
// that one arriving between the look and the wait ends the wait at once.
const sigset_t& CaughtSignals();

// Installs handler for every signal whose default action ends the process
// and that the program can survive until its next step: the ones sent from
// outside (SIGHUP, SIGTERM, SIGQUIT, the user and real-time signals and the
// like) and SIGPIPE. SIGINT has a handler of its own (Ctrl-C); SIGKILL
// cannot be caught; the signals of a fault in the program itself (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT) would only come back at
// once if it carried on, and keep their default.
void CatchTerminatingSignals(HostSignalHandler handler);

}  // namespace host
