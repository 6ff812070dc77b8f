// The interrupt flag and the vector table of the bare PC: every vector goes
// to InterruptDispatch and on to the table's plain handler. Vectors 8 to 15
// are both IRQs and CPU exceptions: one whose IRQ is not in service at the
// 8259 is an exception, and ends the machine.
#include "platform/cpu.h"
#include "barepc/channel.h"
#include "barepc/kernel.h"
#include "barepc/x86.h"

extern "C" char InterruptStubs[];

namespace {

constexpr int kVectors = 256;
constexpr uint16_t kKernelCode = 0x08;
constexpr int kStubSize = 16;
constexpr uint8_t kInterruptGate = 0x8E;  // present, ring 0, 32-bit interrupt gate
constexpr int kFaultStatus = 70;

struct [[gnu::packed]] Gate {
  uint16_t offsetLow;
  uint16_t selector;
  uint8_t zero;
  uint8_t type;
  uint16_t offsetHigh;
};

struct [[gnu::packed]] IdtPointer {
  uint16_t limit;
  uint32_t base;
};

Gate idt[kVectors];
InterruptHandler vectors[kVectors];

void MasterEndOfInterrupt() { barepc::OutByte(barepc::kPic1Command, barepc::kPicEndOfInterrupt); }

void SlaveEndOfInterrupt() {
  barepc::OutByte(barepc::kPic2Command, barepc::kPicEndOfInterrupt);
  barepc::OutByte(barepc::kPic1Command, barepc::kPicEndOfInterrupt);
}

bool InService(uint8_t irq) {
  barepc::OutByte(barepc::kPic1Command, barepc::kPicReadIsr);
  const uint8_t isr = barepc::InByte(barepc::kPic1Command);
  barepc::OutByte(barepc::kPic1Command, barepc::kPicReadIrr);
  return isr & (1u << irq);
}

// Reports the exception with as little as can fault again: a fixed text
// with the vector's digits put in by hand, straight to the channel, after
// the rest of any frame the exception cut short. An exception while
// reporting one ends the machine without a word.
[[noreturn]] void CpuFault(uint32_t vector) {
  static volatile bool reporting = false;
  if (reporting) barepc::Halt(kFaultStatus);
  reporting = true;
  char text[] = "\nbare PC: CPU exception ...\n";
  char* end = text + sizeof "\nbare PC: CPU exception " - 1;
  if (vector >= 100) *end++ = static_cast<char>('0' + vector / 100);
  if (vector >= 10) *end++ = static_cast<char>('0' + vector / 10 % 10);
  *end++ = static_cast<char>('0' + vector % 10);
  *end++ = '\n';
  barepc::FinishFrame();
  barepc::SendFrames(barepc::channel::kStderr, -1, text, static_cast<size_t>(end - text));
  barepc::PowerOff(kFaultStatus);
}

}  // namespace

namespace barepc {

void InstallInterruptTable() {
  for (int n = 0; n < kVectors; ++n) {
    const uint32_t stub = reinterpret_cast<uint32_t>(InterruptStubs + n * kStubSize);
    idt[n] = {static_cast<uint16_t>(stub), kKernelCode, 0, kInterruptGate, static_cast<uint16_t>(stub >> 16)};
    vectors[n] = nullptr;
  }
  for (int irq = 0; irq < 8; ++irq) vectors[kMasterIrqBase + irq] = MasterEndOfInterrupt;
  for (int irq = 0; irq < 8; ++irq) vectors[kSlaveIrqBase + irq] = SlaveEndOfInterrupt;
  vectors[kMasterIrqBase + 0] = TimerInterrupt;
  vectors[kMasterIrqBase + 1] = KeyboardInterrupt;
  const IdtPointer pointer = {sizeof idt - 1, reinterpret_cast<uint32_t>(idt)};
  asm volatile("lidt %0" : : "m"(pointer));
}

}  // namespace barepc

extern "C" void InterruptDispatch(uint32_t vector) {
  if (vector >= barepc::kMasterIrqBase && vector < barepc::kMasterIrqBase + 8u) {
    const uint8_t irq = static_cast<uint8_t>(vector - barepc::kMasterIrqBase);
    if (!InService(irq)) {
      // IRQ 7 that the 8259 withdrew before the CPU took it: spurious, and
      // it takes no end of interrupt.
      if (irq == 7) return;
      CpuFault(vector);
    }
  } else if (vector < 0x20) {
    CpuFault(vector);
  }
  if (vectors[vector]) vectors[vector]();
}

void DisableInterrupts() { asm volatile("cli" : : : "memory"); }
void EnableInterrupts() { asm volatile("sti" : : : "memory"); }

InterruptHandler GetVector(uint8_t number) { return vectors[number]; }

void SetVector(uint8_t number, InterruptHandler handler) {
  const uint32_t flags = barepc::SaveFlagsAndDisable();
  vectors[number] = handler;
  barepc::RestoreFlags(flags);
}
