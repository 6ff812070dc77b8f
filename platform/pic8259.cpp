#include "platform/pic8259.h"

#include "platform/registers.h"

namespace platform {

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
    // Non-specific: ends the highest-priority request in service.
    for (int i = 0; i < 8; ++i) {
      if (r_.isr & (1u << i)) {
        r_.isr &= static_cast<uint8_t>(~(1u << i));
        break;
      }
    }
  } else if (cmd == kPicSpecificEoi) {
    r_.isr &= static_cast<uint8_t>(~(1u << (value & 7)));
  }
}

void Pic8259::SetIrq(int irq, bool level) {
  const uint8_t bit = static_cast<uint8_t>(1u << irq);
  if (level) {
    if (!(levels_ & bit)) r_.irr |= bit;
    levels_ |= bit;
  } else {
    // A request must stay up until it is taken; one that drops first is
    // gone (on the chip it would become a spurious IRQ 7).
    levels_ &= static_cast<uint8_t>(~bit);
    r_.irr &= static_cast<uint8_t>(~bit);
  }
}

int Pic8259::Pending() const {
  const uint8_t req = r_.irr & static_cast<uint8_t>(~r_.imr);
  if (!req) return -1;
  for (int i = 0; i < 8; ++i) {
    const uint8_t bit = static_cast<uint8_t>(1u << i);
    if (r_.isr & bit) return -1;  // fully nested: nothing of lower or equal priority
    if (req & bit) return i;
  }
  return -1;
}

uint8_t Pic8259::Acknowledge(int irq) {
  const uint8_t bit = static_cast<uint8_t>(1u << irq);
  r_.irr &= static_cast<uint8_t>(~bit);
  r_.isr |= bit;
  return static_cast<uint8_t>(kPicVectorBase + irq);
}

}  // namespace platform
