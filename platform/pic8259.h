// The 8259 interrupt controller of a PC (the master only), as the BIOS
// leaves it: vectors 0x08-0x0F, edge-triggered requests, fully nested.
#pragma once

#include <cstdint>

namespace platform {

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
  void SetIrq(int irq, bool level);

  // The IRQ the CPU would take now, or -1.
  int Pending() const;
  // The CPU takes irq: it moves from IRR to ISR. Returns its vector.
  uint8_t Acknowledge(int irq);

  const Registers& Regs() const { return r_; }

 private:
  Registers r_;
  uint8_t levels_ = 0;     // hidden: the input lines as they are now
  bool readIsr_ = false;   // hidden: OCW3 chose ISR (true) or IRR for reads of 0x20
};

}  // namespace platform
