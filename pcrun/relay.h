// The run itself: the bare PC's channel passed to the collector, and a
// Ctrl-C at pcrun typed on the PC's keyboard, until the run ends; the
// bounds on how long the PC may stay silent, and the signals that end it.
#pragma once

#include <signal.h>

#include <string>

#include "pcrun/collector.h"
#include "pcrun/keys.h"

namespace pcrun {

enum class End { kExited, kChannelEnded, kMachineEnded, kBroken, kNoStart, kSilent, kSignal };

struct Channel {
  int fd = -1;          // where the frames come from
  int machine = -1;     // QEMU's standard output when it is not the channel: its end is QEMU's
  wire::Nanos boot = 0;     // the longest the kernel may take to send its start; 0: for ever
  wire::Nanos silence = 0;  // then the longest the channel may stay silent; 0: for ever
  bool paced = false;   // read no faster than the channel's speed would carry it
};

// PICPULL_PC_TIMEOUT, the silence's bound, and PICPULL_PC_BOOT_TIMEOUT,
// the boot's (bootFallback seconds when unset, 0 for ever); false with a
// message when one is no number of seconds.
bool Bounds(long bootFallback, Channel* channel);

// Ignores SIGPIPE and SIGXFSZ, and catches SIGTERM and SIGHUP, and SIGINT
// (typed on the keyboard as Ctrl-C when typeCtrlC, else as SIGTERM). The
// three are blocked but while Run waits; waitMask gets the mask before.
void InstallSignals(bool typeCtrlC, sigset_t* waitMask);

// Passes the channel to the collector and keys to the keyboard (if any)
// until the kernel's exit frame, the channel's or QEMU's end, a signal, no
// start within the boot bound, or then silence for longer than its bound.
End Run(const Channel& channel, Collector* collector, Keyboard* keyboard, const sigset_t* waitMask);

// Ends pcrun by the signal that ended the run.
int EndBySignal(const sigset_t* waitMask);

// What pcrun says when the run ended for its silence (from: what fell
// silent) or because the bare PC did not start (where: empty, or
// " on DEVICE").
void SaySilent(wire::Nanos bound, const std::string& from);
void SayNoStart(wire::Nanos bound, const std::string& where);

}  // namespace pcrun
