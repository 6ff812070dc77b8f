// An 8250/16450 UART: the chip alone, without its board wiring. It drives
// INTR and OUT2 as two output pins; the board gates one with the other.
#pragma once

#include <cstdint>

#include "platform/registers.h"
#include "virtualpc/chips/signal.h"
#include "wire/line.h"

namespace virtualpc {

using wire::Line;
using wire::Nanos;
using wire::WireChar;
using wire::kNever;
using wire::Garble;

class Uart8250 {
 public:
  struct Registers {
    uint8_t ier = 0;       // interrupt enable, bits 0-3
    uint8_t lcr = 0;       // line control; bit 7 switches offsets 0 and 1 to the divisor latch
    uint8_t mcr = 0;       // modem control: DTR, RTS, OUT1, OUT2, LOOP
    uint8_t msr = 0xB0;    // modem status: DCD, DSR and CTS asserted by the peer
    uint8_t scr = 0;       // scratch
    uint16_t divisor = 0;  // divisor latch: baud = 115200 / divisor
    // In a word of their own: written for every character received.
    alignas(8) uint8_t rbr = 0;  // receiver buffer: the last character received
    uint8_t lsr = kLsrThrEmpty | kLsrTxEmpty;  // line status (THRE/TEMT kept current)
  };

  explicit Uart8250(const Nanos* clock) : now_(clock) {}

  void AttachLine(Line* line);

  // The output pins, wired once where the board is built.
  void WireIntr(OutputSignal::Handler handler, void* board) { intr_.Wire(handler, board); }
  void WireOut2(OutputSignal::Handler handler, void* board) { out2_.Wire(handler, board); }

  // offset is the register's offset from the base, 0-7 (higher bits are
  // ignored, as the card decodes only three address lines). IIR, LSR and
  // RBR are tested first, each with a branch of its own.
  [[gnu::always_inline]] uint8_t Read(uint8_t offset) {
    if (offset == kUartIir) {
      const uint8_t iir = s_.iir;
      if (iir == kIirThrEmpty) {
        s_.threPending = false;
        UpdateInterrupt();
      }
      return iir;
    }
    if (offset == kUartLsr) {
      const uint8_t lsr = s_.regs.lsr;
      // Reading LSR clears the error bits.
      if (lsr & kLsrErrors) {
        s_.regs.lsr = static_cast<uint8_t>(lsr & ~kLsrErrors);
        UpdateInterrupt();
      }
      return lsr;
    }
    const bool dlab = (s_.regs.lcr & kLcrDlab) != 0;
    if (offset == kUartRbr && !dlab) {
      const uint8_t rbr = s_.regs.rbr;
      if (s_.regs.lsr & kLsrDataReady) {
        s_.regs.lsr &= ~kLsrDataReady;
        UpdateInterrupt();
      }
      return rbr;
    }
    return ReadOther(offset, dlab);
  }
  void Write(uint8_t offset, uint8_t value);

  // A character has reached the receiver (at c.endNs, which is now). One
  // sent at another speed or format is framed as garbage.
  void Receive(const WireChar& c) {
    if (c.baud != s_.baud || (c.format & kLcrFormat) != (s_.regs.lcr & kLcrFormat)) {
      const WireChar g = Garble(c);
      Take(g.value, g.framingError);
    } else {
      Take(c.value, c.framingError);
    }
  }
 private:
  // The registers read seldom, and RBR/IER as the divisor latch.
  [[gnu::noinline]] uint8_t ReadOther(uint8_t offset, bool dlab) {
    if (offset > 7) return Read(offset & 7);
    switch (offset) {
      case kUartRbr:
        return static_cast<uint8_t>(s_.regs.divisor & 0xFF);
      case kUartIer:
        return dlab ? static_cast<uint8_t>(s_.regs.divisor >> 8) : s_.regs.ier;
      case kUartLcr:
        return s_.regs.lcr;
      case kUartMcr:
        return s_.regs.mcr;
      case kUartMsr: {
        const uint8_t msr = s_.regs.msr;
        if (msr & kMsrDeltas) {
          s_.regs.msr = static_cast<uint8_t>(msr & ~kMsrDeltas);  // the delta bits clear on read
          UpdateInterrupt();
        }
        return msr;
      }
      default:
        return s_.regs.scr;
    }
  }

 public:
  // When the character waiting in THR moves into the shift register
  // (kNever: THR is empty).
  Nanos NextEvent() const { return s_.nextEvent; }
  // Whether anything is on its way out; RunDue has work only then.
  bool Transmitting() const { return !(s_.regs.lsr & kLsrTxEmpty); }
  void RunDue();

  uint32_t Baud() const { return s_.baud; }
  const Registers& Regs() const { return s_.regs; }
  uint8_t Iir() const { return s_.iir; }
  bool Intr() const { return intr_.Level(); }
  bool Out2() const { return out2_.Level(); }

 private:
  void Take(uint8_t value, bool framingError) {
    // A character that arrives while the previous one is unread overwrites it.
    if (s_.regs.lsr & kLsrDataReady) s_.regs.lsr |= kLsrOverrun;
    s_.regs.rbr = value;
    s_.regs.lsr |= kLsrDataReady;
    if (framingError) s_.regs.lsr |= kLsrFraming;
    UpdateInterrupt();
  }
  void StartTransmit(uint8_t value);
  void SettingsChanged();
  [[gnu::always_inline]] void UpdateInterrupt() {
    const uint8_t ier = s_.regs.ier;
    const uint8_t lsr = s_.regs.lsr;
    uint8_t iir = kIirNone;
    if ((ier & kIerLineStatus) && (lsr & kLsrErrors))
      iir = kIirLineStatus;
    else if ((ier & kIerReceivedData) && (lsr & kLsrDataReady))
      iir = kIirReceivedData;
    else if ((ier & kIerThrEmpty) && s_.threPending)
      iir = kIirThrEmpty;
    else if ((ier & kIerModemStatus) && (s_.regs.msr & kMsrDeltas))
      iir = kIirModemStatus;
    s_.iir = iir;
    intr_.Drive(iir != kIirNone);
  }

  const Nanos* now_;
  Line* line_ = nullptr;
  OutputSignal intr_;
  OutputSignal out2_;

  struct State {
    Registers regs;
    // Hidden state, not visible as a register:
    uint32_t baud = kUartBaudBase / 65536;  // from the divisor, kept with it
    uint8_t thr = 0;           // holding register, valid while thrFull
    bool thrFull = false;      // a character waits for the shift register
    Nanos shiftBusyUntil = 0;  // the shift register is sending until then
    Nanos nextEvent = kNever;  // thrFull ? shiftBusyUntil : kNever
    // The THRE interrupt is latched when THR empties and cleared by writing
    // THR or by reading IIR while it is the interrupt shown.
    bool threPending = false;
    uint8_t iir = kIirNone;
  };
  State s_;
};

}  // namespace virtualpc
