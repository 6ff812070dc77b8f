#include "virtualpc/pic8259.h"

#include "platform/registers.h"

namespace virtualpc {

uint8_t Pic8259::Read(uint16_t port) const {
  if (port == kPicMask) return r_.imr;
  return readIsr_ ? r_.isr : r_.irr;
}

void Pic8259::Write(uint16_t port, uint8_t value) {
  if (port == kPicMask) {
    r_.imr = value;
    return;
  }
  if (value & kPicIcw1) {
    // ICW1: a re-initialisation. Nothing on a PC does this after the BIOS;
    // the initialisation words that follow are not modelled.
    r_.imr = 0;
    r_.isr = 0;
    r_.irr = 0;
    readIsr_ = false;
    return;
  }
  if (value & kPicOcw3) {
    // OCW3: choose the register that reads of port 0x20 return.
    if (value & kPicOcw3ReadSelect) readIsr_ = (value & kPicOcw3ReadIsr) != 0;
    return;
  }
  // OCW2: end of interrupt.
  const uint8_t cmd = value & kPicOcw2Command;
  if (cmd == kPicEoi) {
    EndInterrupt();
  } else if (cmd == kPicSpecificEoi) {
    r_.isr &= static_cast<uint8_t>(~(1u << (value & 7)));
  }
}

}  // namespace virtualpc
