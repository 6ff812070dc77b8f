// The 8259 interrupt controller of a PC (the master only), as the BIOS
// leaves it: vectors 0x08-0x0F, edge-triggered requests, fully nested.
#pragma once

#include <bit>
#include <cstdint>

#include "platform/registers.h"

namespace virtualpc {

class Pic8259 {
 public:
  struct Registers {
    uint8_t imr = 0xB8;  // mask: the BIOS leaves IRQ 3, 4, 5 and 7 masked
    uint8_t irr = 0;     // requests latched on a rising edge, not yet taken
    uint8_t isr = 0;     // requests taken and not yet ended (EOI)
  };

  // kPicCommand or kPicMask.
  uint8_t Read(uint16_t port) const;
  void Write(uint16_t port, uint8_t value);

  // The level of an IRQ input.
  void SetIrq(int irq, bool level) {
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

  // The IRQ the CPU would take now, or -1: the unmasked request of highest
  // priority (lowest number), unless one of the same or higher priority is
  // in service (fully nested).
  int Pending() const {
    const unsigned req = r_.irr & static_cast<uint8_t>(~r_.imr);
    if (!req) return -1;
    const int irq = std::countr_zero(req);
    if (r_.isr & ((2u << irq) - 1)) return -1;
    return irq;
  }
  // The CPU takes irq: it moves from IRR to ISR. Returns its vector.
  uint8_t Acknowledge(int irq) {
    const uint8_t bit = static_cast<uint8_t>(1u << irq);
    r_.irr &= static_cast<uint8_t>(~bit);
    r_.isr |= bit;
    return static_cast<uint8_t>(kPicVectorBase + irq);
  }

  // A non-specific end of interrupt: ends the request of highest
  // priority in service, the lowest bit set.
  void EndInterrupt() { r_.isr &= static_cast<uint8_t>(r_.isr - 1); }

  const Registers& Regs() const { return r_; }

 private:
  Registers r_;
  uint8_t levels_ = 0;     // hidden: the input lines as they are now
  bool readIsr_ = false;   // hidden: OCW3 chose ISR (true) or IRR for reads of 0x20
};

}  // namespace virtualpc
