// The virtual PC's Ctrl-C check and its end by a terminating signal, which
// its services share (virtualpc/services/process.cpp).
#pragma once

namespace virtualpc {

// Ends the program by sig after the cleanup of every way out, giving the
// console only a moment.
[[noreturn]] void TerminateBySignal(int sig);

// The DOS Ctrl-C check: a Ctrl-C from the host or the keyboard calls the
// program's SIGINT handler, or without one kills the program as the host
// would.
void CheckBreak();

}  // namespace virtualpc
