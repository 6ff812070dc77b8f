// Reads of the BIOS data area at segment 0x40: the serial port table at
// offset 0x00 (one word per port, 0 for no port) and the timer tick count,
// a double word at offset 0x6C.
#pragma once

#include <cstdint>

inline constexpr uint16_t kBiosSerialTable = 0x00;
inline constexpr uint16_t kBiosTickCount = 0x6C;
// Ticks in a day: the BIOS resets the count to 0 when it reaches this.
inline constexpr uint32_t kTicksPerDay = 1573040;

uint16_t ReadBiosWord(uint16_t offset);
uint32_t ReadBiosDword(uint16_t offset);
