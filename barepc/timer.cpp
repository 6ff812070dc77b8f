// The bare PC's timer: the PIT at the BIOS's rate, and the kernel's own IRQ
// 0 handler, which advances the BIOS tick count (nothing else does in
// protected mode).
#include "platform/bios.h"
#include "barepc/kernel.h"
#include "barepc/x86.h"

namespace {

// Ticks since the kernel started; unlike the BIOS count it never wraps at
// midnight, so a Delay across midnight still measures.
volatile uint32_t kernelTicks = 0;

constexpr uint32_t kPitPeriod = 65536;  // counter value 0: a full period

}  // namespace

namespace barepc {

// PIT input clocks since the kernel started. A tick that is due but not yet
// taken shows as IRQ 0 requested at the 8259 beside a counter just reloaded.
uint64_t PitNow() {
  const uint32_t flags = barepc::SaveFlagsAndDisable();
  barepc::OutByte(barepc::kPitMode, 0x00);  // latch channel 0
  const uint8_t low = barepc::InByte(barepc::kPitChannel0);
  const uint8_t high = barepc::InByte(barepc::kPitChannel0);
  barepc::OutByte(barepc::kPic1Command, barepc::kPicReadIrr);
  const bool tickPending = barepc::InByte(barepc::kPic1Command) & 0x01;
  uint64_t ticks = kernelTicks;
  barepc::RestoreFlags(flags);
  const uint32_t counter = static_cast<uint32_t>(low | (high << 8));
  const uint32_t elapsed = counter == 0 ? 0 : kPitPeriod - counter;
  if (tickPending && elapsed < kPitPeriod / 2) ++ticks;
  return ticks * kPitPeriod + elapsed;
}

void SetUpTimer() {
  // A rate generator at the BIOS's count, not the BIOS's square wave, whose
  // counter runs down twice per tick.
  OutByte(kPitMode, 0x34);
  OutByte(kPitChannel0, 0x00);
  OutByte(kPitChannel0, 0x00);
}

void TimerInterrupt() {
  volatile uint32_t* count = Physical<uint32_t>(kBiosDataArea + kBiosTickCount);
  uint32_t ticks = *count + 1;
  if (ticks >= kTicksPerDay) {
    ticks = 0;
    *Physical<uint8_t>(kBiosDataArea + kBiosMidnightFlag) = 1;
  }
  *count = ticks;
  kernelTicks = kernelTicks + 1;
  OutByte(kPic1Command, kPicEndOfInterrupt);
}

}  // namespace barepc

