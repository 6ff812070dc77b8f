#include "virtualpc/chips/pic8259.h"

#include "platform/registers.h"

namespace virtualpc {

uint8_t Pic8259::Read(uint16_t port) const {
  if (port == kPicMask) return s_.regs.imr;
  return s_.readIsr ? s_.regs.isr : s_.regs.irr;
}

void Pic8259::Write(uint16_t port, uint8_t value) {
  Registers& r = s_.regs;
  if (port == kPicMask) {
    r.imr = value;
  } else if (value & kPicIcw1) {
    // ICW1: a re-initialisation. Nothing on a PC does this after the BIOS;
    // the initialisation words that follow are not modelled.
    r.imr = 0;
    r.isr = 0;
    r.irr = 0;
    s_.readIsr = false;
  } else if (value & kPicOcw3) {
    // OCW3: choose the register that reads of port 0x20 return.
    if (value & kPicOcw3ReadSelect) s_.readIsr = (value & kPicOcw3ReadIsr) != 0;
    return;
  } else {
    // OCW2: end of interrupt.
    const uint8_t cmd = value & kPicOcw2Command;
    if (cmd == kPicEoi) {
      r.isr &= static_cast<uint8_t>(r.isr - 1);
    } else if (cmd == kPicSpecificEoi) {
      r.isr &= static_cast<uint8_t>(~(1u << (value & 7)));
    }
  }
  UpdateInt();
}

}  // namespace virtualpc
