/*
 * Answers reads of the serial port table and the tick count from the board; other offsets read as
 * zero.
 */
#include "platform/bios.h"

#include "virtualpc/board/board.h"

using virtualpc::TheBoard;

uint16_t ReadBiosWord(uint16_t offset) {
  auto& b = TheBoard();
  if (offset == kBiosSerialTable) b.ResolveCom1();
  b.Service(0);
  switch (offset) {
    case kBiosSerialTable:
      return b.Com1Base();
    case kBiosSerialTable + 2:
    case kBiosSerialTable + 4:
    case kBiosSerialTable + 6:
      return 0;  // no second, third or fourth serial port
    case kBiosTickCount:
      return static_cast<uint16_t>(b.Ticks());
    case kBiosTickCount + 2:
      return static_cast<uint16_t>(b.Ticks() >> 16);
    default:
      return 0;
  }
}

uint32_t ReadBiosDword(uint16_t offset) {
  // One Ticks call supplies both halves. Two word reads service the board in between, so a carry
  // from 0x0000FFFF to 0x00010000 could read as 0x0001FFFF.
  if (offset == kBiosTickCount) {
    TheBoard().Service(0);
    return TheBoard().Ticks();
  }
  return ReadBiosWord(offset) | (static_cast<uint32_t>(ReadBiosWord(static_cast<uint16_t>(offset + 2))) << 16);
}
