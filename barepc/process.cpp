// Exit, abnormal termination and cleanup on the bare PC: the status goes
// in the channel's exit frame, then to the exit device where there is one
// (an emulator's), else the machine halts.
#include "platform/process.h"

#include <cstdio>

#include "barepc/channel.h"
#include "barepc/kernel.h"
#include "barepc/x86.h"

namespace {

constexpr int kMaxHooks = 8;
void (*hooks[kMaxHooks])();
int hookCount = 0;
bool exiting = false;

void RunExitHooks() {
  if (exiting) return;
  exiting = true;
  while (hookCount > 0) hooks[--hookCount]();
}

}  // namespace

namespace barepc {

void PowerOff(int status) {
  const uint8_t byte = static_cast<uint8_t>(status);
  SendFrames(barepc::channel::kExit, -1, &byte, 1);
  DrainChannel();
  Halt(byte);
}

void Halt(uint8_t status) {
  asm volatile("cli");
  if (ChannelHasExitDevice()) OutByte(barepc::channel::kExitPort, status);
  for (;;) asm volatile("hlt");
}

}  // namespace barepc

// A bare PC has no descriptors to inherit closed, no file-size limit and
// no job control: nothing to prepare.
void PrepareProcess() {}

void Exit(int status) {
  RunExitHooks();
  fflush(nullptr);
  barepc::PowerOff(status);
}

void Abort() {
  fputs("Abnormal program termination\n", stderr);
  RunExitHooks();
  fflush(nullptr);
  barepc::PowerOff(3);
}

void AtProgramExit(void (*hook)()) {
  if (hookCount < kMaxHooks) hooks[hookCount++] = hook;
}
