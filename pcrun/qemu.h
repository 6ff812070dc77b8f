// QEMU's command line for the bare PC, and the kernel's own command line
// that carries the program's arguments.
#pragma once

#include <string>
#include <vector>

namespace pcrun {

// What the bare PC boots and how its lines are wired.
struct Boot {
  std::string qemu;                      // the emulator to run
  std::string kernel;                    // a kernel, given programArgs, or
  std::string image;                     // an image (CD, floppy or disk)
  std::vector<std::string> programArgs;  // the program's ARGV0 and ARGS, for a kernel
  std::string cameraPty;                 // COM1's far end: the camera's terminal
  std::string channelPty;                // COM2's, the channel; empty: the debug console is
  std::string monitor;                   // the path of QEMU's monitor socket
};

// QEMU's arguments for the boot, the words of PICPULL_PC_QEMU_ARGS last.
std::vector<std::string> QemuCommand(const Boot& boot);

// Each argument percent-encoded, as the kernel's command line carries them.
std::string EncodeArguments(const std::vector<std::string>& args);

}  // namespace pcrun
