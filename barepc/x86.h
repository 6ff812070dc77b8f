// The few instructions of the bare PC that C++ cannot say, and the fixed
// addresses and numbers of its chips. Private to the bare-PC platform.
#pragma once

#include <cstdint>

namespace barepc {

inline uint8_t InByte(uint16_t port) {
  uint8_t value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

inline void OutByte(uint16_t port, uint8_t value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

inline uint32_t SaveFlagsAndDisable() {
  uint32_t flags;
  asm volatile("pushfl; popl %0; cli" : "=r"(flags) : : "memory");
  return flags;
}

inline void RestoreFlags(uint32_t flags) { asm volatile("pushl %0; popfl" : : "r"(flags) : "memory", "cc"); }

// Physical memory: the kernel runs flat, so an address is a pointer. The
// address goes through an empty asm so that the compiler does not take a
// small constant for a null pointer's neighbourhood.
template <typename T>
inline volatile T* Physical(uintptr_t address) {
  asm("" : "+r"(address));
  return reinterpret_cast<volatile T*>(address);
}

// The BIOS data area.
inline constexpr uintptr_t kBiosDataArea = 0x400;
inline constexpr uint16_t kBiosMidnightFlag = 0x70;

// The 8259 pair as the BIOS left it: IRQ 0-7 on vectors 0x08-0x0F, IRQ 8-15
// on 0x70-0x77.
inline constexpr uint16_t kPic1Command = 0x20;
inline constexpr uint16_t kPic1Data = 0x21;
inline constexpr uint16_t kPic2Command = 0xA0;
inline constexpr uint8_t kPicEndOfInterrupt = 0x20;
inline constexpr uint8_t kPicReadIrr = 0x0A;  // OCW3: the next read of the command port gives IRR
inline constexpr uint8_t kPicReadIsr = 0x0B;  // ... or ISR
inline constexpr uint8_t kMasterIrqBase = 0x08;
inline constexpr uint8_t kSlaveIrqBase = 0x70;

// The 8254 timer: channel 0 feeds IRQ 0 at 1193182 / 65536 Hz.
inline constexpr uint16_t kPitChannel0 = 0x40;
inline constexpr uint16_t kPitMode = 0x43;
inline constexpr uint32_t kPitHz = 1193182;

}  // namespace barepc
