// pcrun's children, camsim and QEMU: started as a shell would start them,
// in a process group of their own, and ended with pcrun.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace pcrun {

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
  int err = -1;  // its standard error, or -1: ours
};

// Starts args in a process group of its own, so that a Ctrl-C at the
// terminal reaches pcrun alone, and bound to pcrun's life; false with
// errno set when it cannot.
bool Start(const std::vector<std::string>& args, bool captureErr, Child* child);

// Waits for pid to end; its exit status, or 128 + the signal that ended it.
int Reap(pid_t pid);

// Waits up to graceMs for pid to end by itself, then ends it with sig.
int Stop(pid_t pid, int graceMs, int sig);

// The next line from fd, without its line end.
std::string ReadLine(int fd);

// Everything from fd up to its end.
std::string ReadAll(int fd);

}  // namespace pcrun
