// What the platform, camsim and the benchmarks need of the host: the
// monotonic clock and the termios speed codes, and the few services whose
// best form differs between hosts: the wait with a signal mask, exact
// timers, giving freed heap back, the listing of serial devices and a stdio
// stream with a write function of our own.
//
// Those few live in host_linux.cpp (the Linux calls) and host_posix.cpp
// (only what POSIX, macOS and the BSDs document); the build takes one of
// the two, host_posix.cpp with PICPULL_PORTABLE_HOST. Both keep to the same
// contract, so the program behaves the same on either.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <termios.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/result.h"

namespace host {

// The host's monotonic clock in nanoseconds (from an arbitrary start).
int64_t HostMonotonicNs();

// The slowest speed a terminal lists (B50).
inline constexpr uint32_t kSlowestHostBaud = 50;

// The termios speed for baud: the listed one, else the nearest by ratio
// (a UART divisor gives speeds no terminal lists). Never B0, which hangs
// up the line.
speed_t NearestHostSpeed(uint32_t baud);

// The termios speed for exactly baud; false when the host has none.
bool ExactHostSpeed(uint32_t baud, speed_t* code);

// The baud rate of a termios speed; 0 for B0 (hung up) and for anything
// not listed.
uint32_t BaudOfHostSpeed(speed_t code);

// Waits, as ppoll does, until one of fds is ready, timeout passes (null:
// never) or a signal handler installed with HostSigaction runs, with the
// thread's signal mask replaced by *mask for the wait alone. The caller
// blocks its signals, looks at what their handlers set, and then waits: a
// signal that arrives after the look, even before the wait has begun, ends
// the wait at once. Returns the number of fds ready, 0 at the timeout, -1
// with errno (EINTR: a signal). A wait may end early: every caller waits
// in a loop against its own deadline.
#ifndef PICPULL_PORTABLE_HOST
inline int HostWait(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask) {
  return ppoll(fds, n, timeout, mask);
}
#else
int HostWait(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask);
#endif

// sigaction, for a handler that is to end a HostWait: every handler of a
// signal that a wait lets in is installed through it.
#ifndef PICPULL_PORTABLE_HOST
inline int HostSigaction(int sig, const struct sigaction* action, struct sigaction* old) {
  return sigaction(sig, action, old);
}
#else
int HostSigaction(int sig, const struct sigaction* action, struct sigaction* old);
#endif

// Asks the host to end timed waits as close to their deadline as it can
// (a host may let them run late by a timer slack). Where it cannot be
// asked, waits end when the host ends them.
void AskForExactTimers();

// Gives the heap's free memory back to the host where the allocator keeps
// it otherwise; elsewhere nothing.
void ReleaseFreeHeap();

// The paths of the serial devices present, as the user could name them,
// USB adapters first.
std::vector<std::string> HostSerialDevices();

// What the character device numbered rdev is when it is a console of the
// host's own: a virtual console (number: which; 0, the one on the screen)
// or the system console. Linux tells them by their device numbers; the
// portable host by the numbers of /dev/console and /dev/tty0 to
// /dev/tty63.
struct HostConsole {
  enum Kind : uint8_t { kNone, kVirtual, kSystem } kind = kNone;
  unsigned int number = 0;
};
HostConsole HostConsoleOf(dev_t rdev);

// The entries of dir that are serial devices by their names alone, as
// paths under dir: USB-serial adapters and modems as Linux (ttyUSB0,
// ttyACM0), the BSDs (ttyU0, cuaU0, but not their .init and .lock state
// devices) and macOS (tty.usbserial*, cu.*) name them; in the order of
// that list, numbers in a name in numeric order. Empty when dir cannot be
// read.
std::vector<std::string> SerialDevicesByName(const std::string& dir);

// When a file's data, and its status, last changed, from its stat (macOS
// names the fields apart from POSIX).
inline struct timespec ModifiedTime(const struct stat& st) {
#ifdef __APPLE__
  return st.st_mtimespec;
#else
  return st.st_mtim;
#endif
}
inline struct timespec ChangedTime(const struct stat& st) {
#ifdef __APPLE__
  return st.st_ctimespec;
#else
  return st.st_ctim;
#endif
}

// A stdio stream for writing whose every write hands all its bytes to
// stream->write(stream->cookie, text, size) and counts as done; *stream
// must outlive it. Null with errno when the stream cannot be made.
struct WriteStream {
  void (*write)(void* cookie, const char* text, size_t size);
  void* cookie;
};
FILE* OpenWriteStream(WriteStream* stream);

// fopen's "r" (write false) or "w" (write true, created 0666 less the
// umask), with the descriptor close-on-exec; null with errno.
FILE* OpenFileStream(const std::string& path, bool write);

// A descriptor that becomes readable whenever someone opens the file at
// path (camsim's pty: a program connecting), to be read empty after each
// wake. Fails where the host has no such event, and then the caller looks
// in steps.
Result<int> HostWatchOpens(const std::string& path);

}  // namespace host
