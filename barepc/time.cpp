// Time on the bare PC: Delay counts whole ticks and the PIT's counter
// within the tick.
#include "platform/time.h"
#include "barepc/kernel.h"
#include "barepc/x86.h"

void Delay(uint16_t ms) {
  const uint64_t span = static_cast<uint64_t>(ms) * barepc::kPitHz / 1000;
  const uint64_t start = barepc::PitNow();
  while (barepc::PitNow() - start < span) asm volatile("rep; nop");
  barepc::CheckBreak();
}

void WaitForInterrupt() {
  // sti takes effect after the next instruction: no interrupt can slip in
  // between and leave hlt waiting for the one after.
  asm volatile("sti; hlt" : : : "memory");
  barepc::CheckBreak();
}
