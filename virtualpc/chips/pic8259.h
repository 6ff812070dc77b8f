// The 8259 interrupt controller of a PC (the master only), as the BIOS
// leaves it: vectors 0x08-0x0F, edge-triggered requests, fully nested. It
// drives INT, wired to the CPU, while it has a request the CPU would take.
#pragma once

#include <bit>
#include <cstdint>

#include "platform/registers.h"
#include "virtualpc/chips/signal.h"

namespace virtualpc {

class Pic8259 {
 public:
  struct Registers {
    uint8_t imr = 0xB8;  // mask: the BIOS leaves IRQ 3, 4, 5 and 7 masked
    uint8_t irr = 0;     // requests latched on a rising edge, not yet taken
    uint8_t isr = 0;     // requests taken and not yet ended (EOI)
  };

  // The INT output, wired once where the board is built.
  void WireInt(OutputSignal::Handler handler, void* board) { int_.Wire(handler, board); }

  // kPicCommand or kPicMask.
  uint8_t Read(uint16_t port) const;
  void Write(uint16_t port, uint8_t value);

  // The level of an IRQ input.
  void SetIrq(int irq, bool level) {
    const uint8_t bit = static_cast<uint8_t>(1u << irq);
    if (((s_.levels & bit) != 0) == level) return;
    if (level) {
      s_.regs.irr |= bit;
      s_.levels |= bit;
    } else {
      // A request must stay up until it is taken; one that drops first is
      // gone (on the chip it would become a spurious IRQ 7).
      s_.levels &= static_cast<uint8_t>(~bit);
      s_.regs.irr &= static_cast<uint8_t>(~bit);
    }
    UpdateInt();
  }

  // The IRQ the CPU would take now, or -1: the unmasked request of highest
  // priority (lowest number), unless one of the same or higher priority is
  // in service (fully nested).
  int Pending() const {
    const unsigned req = s_.regs.irr & static_cast<uint8_t>(~s_.regs.imr);
    if (!req) return -1;
    const int irq = std::countr_zero(req);
    if (s_.regs.isr & ((2u << irq) - 1)) return -1;
    return irq;
  }
  // The CPU takes irq: it moves from IRR to ISR. Returns its vector.
  uint8_t Acknowledge(int irq) {
    const uint8_t bit = static_cast<uint8_t>(1u << irq);
    s_.regs.irr &= static_cast<uint8_t>(~bit);
    s_.regs.isr |= bit;
    UpdateInt();
    return static_cast<uint8_t>(kPicVectorBase + irq);
  }

  // A non-specific end of interrupt: ends the request of highest
  // priority in service, the lowest bit set.
  void EndInterrupt() {
    s_.regs.isr &= static_cast<uint8_t>(s_.regs.isr - 1);
    UpdateInt();
  }

  const Registers& Regs() const { return s_.regs; }
  bool Int() const { return int_.Level(); }

 private:
  // INT follows every change of the requests, the mask or what is in
  // service: up while Pending() would find an IRQ, that is, an unmasked
  // request above the highest priority in service (all, with none).
  [[gnu::always_inline]] void UpdateInt() {
    const unsigned isr = s_.regs.isr;
    const unsigned above = (isr & (0u - isr)) - 1;
    int_.Drive((s_.regs.irr & ~s_.regs.imr & above & 0xFF) != 0);
  }

  struct State {
    Registers regs;
    // Hidden state, not visible as a register:
    uint8_t levels = 0;    // the input lines as they are now
    bool readIsr = false;  // OCW3 chose ISR (true) or IRR for reads of 0x20
  };
  State s_;
  OutputSignal int_;
};

}  // namespace virtualpc
