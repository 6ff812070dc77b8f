// How the program stands to the host's signals, and its first steps as a
// process: what a shell, cron or a script hands it is not always what it
// needs.
#pragma once

namespace platform {

using HostSignalHandler = void (*)(int);

// Installs handler for sig, unless the program was started with sig
// ignored: nohup, a script's trap '' or a shell's background job ask for
// it to be ignored, and it stays so. True when the handler is installed.
bool CatchUnlessIgnored(int sig, HostSignalHandler handler);

// Installs handler for every signal whose default action ends the process
// and that the program can survive until its next step: the ones sent from
// outside (SIGHUP, SIGTERM, SIGQUIT, the user and real-time signals and the
// like) and SIGPIPE. SIGINT has a handler of its own (Ctrl-C); SIGKILL
// cannot be caught; the signals of a fault in the program itself (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT) would only come back at
// once if it carried on, and keep their default.
void CatchTerminatingSignals(HostSignalHandler handler);

}  // namespace platform
