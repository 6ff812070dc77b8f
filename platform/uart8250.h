// An 8250/16450 UART: the chip alone, without its board wiring.
//
// The board gives it the time and a line to transmit on, feeds it received
// characters, and reads its interrupt output after each access (IrqOutput:
// INTR gated by OUT2, as the request reaches the bus of a PC). Every change
// of state ends in UpdateInterrupt(), which recomputes IIR, INTR and that
// output.
//
// The driver reads IIR and LSR several times for every character, so the
// register reads are inline and a read that clears nothing changes nothing.
#pragma once

#include <cstdint>

#include "platform/line.h"
#include "platform/registers.h"

namespace platform {

class Uart8250 {
 public:
  struct Registers {
    uint8_t rbr = 0;       // receiver buffer: the last character received
    uint8_t ier = 0;       // interrupt enable, bits 0-3
    uint8_t lcr = 0;       // line control; bit 7 switches offsets 0 and 1 to the divisor latch
    uint8_t mcr = 0;       // modem control: DTR, RTS, OUT1, OUT2, LOOP
    uint8_t lsr = kLsrThrEmpty | kLsrTxEmpty;  // line status (THRE/TEMT kept current)
    uint8_t msr = 0xB0;    // modem status: DCD, DSR and CTS asserted by the peer
    uint8_t scr = 0;       // scratch
    uint16_t divisor = 0;  // divisor latch: baud = 115200 / divisor
  };

  explicit Uart8250(const Nanos* clock) : now_(clock) {}

  void AttachLine(Line* line);

  uint8_t Read(uint8_t offset) {
    const bool dlab = (s_.regs.lcr & kLcrDlab) != 0;
    uint8_t value = 0xFF;
    switch (offset & 7) {
      case kUartRbr:
        if (dlab) return static_cast<uint8_t>(s_.regs.divisor & 0xFF);
        value = s_.regs.rbr;
        if (!(s_.regs.lsr & kLsrDataReady)) return value;
        s_.regs.lsr &= ~kLsrDataReady;
        break;
      case kUartIer:
        if (dlab) return static_cast<uint8_t>(s_.regs.divisor >> 8);
        return s_.regs.ier;
      case kUartIir:
        value = s_.iir;
        if (s_.iir != kIirThrEmpty) return value;
        s_.threPending = false;
        break;
      case kUartLcr:
        return s_.regs.lcr;
      case kUartMcr:
        return s_.regs.mcr;
      case kUartLsr:
        value = s_.regs.lsr;
        // Reading LSR clears the error bits.
        if (!(s_.regs.lsr & kLsrErrors)) return value;
        s_.regs.lsr &= ~kLsrErrors;
        break;
      case kUartMsr:
        value = s_.regs.msr;
        if (!(s_.regs.msr & kMsrDeltas)) return value;
        s_.regs.msr &= ~kMsrDeltas;  // the delta bits clear on read
        break;
      case kUartScr:
        return s_.regs.scr;
    }
    UpdateInterrupt();
    return value;
  }
  void Write(uint8_t offset, uint8_t value);

  // A character has reached the receiver (at c.endNs, which is now). One
  // sent at another speed or format is framed as garbage.
  void Receive(const WireChar& c) {
    if (c.baud != s_.baud || (c.format & kLcrFormat) != (s_.regs.lcr & kLcrFormat)) {
      Take(Garble(c));
    } else {
      Take(c);
    }
  }

  // When the transmitter next needs the board's attention: the character
  // waiting in THR moves into the shift register (kNever: THR is empty).
  // Worked out when the transmitter's state changes.
  Nanos NextEvent() const { return s_.nextEvent; }
  // Whether the transmitter has anything on its way out; RunDue has work
  // (TEMT to set, THR to move) only then.
  bool Transmitting() const { return !(s_.regs.lsr & kLsrTxEmpty); }
  void RunDue();

  uint32_t Baud() const { return s_.baud; }
  const Registers& Regs() const { return s_.regs; }
  uint8_t Iir() const { return s_.iir; }
  bool Intr() const { return s_.intr; }
  bool Out2() const { return (s_.regs.mcr & kMcrOut2) != 0; }
  // The interrupt request the card puts on the bus: INTR while OUT2 is set.
  bool IrqOutput() const { return s_.irqOutput; }

 private:
  void Take(const WireChar& c) {
    // A character that arrives while the previous one is unread overwrites it.
    if (s_.regs.lsr & kLsrDataReady) s_.regs.lsr |= kLsrOverrun;
    s_.regs.rbr = c.value;
    s_.regs.lsr |= kLsrDataReady;
    if (c.framingError) s_.regs.lsr |= kLsrFraming;
    UpdateInterrupt();
  }
  void StartTransmit(uint8_t value);
  void SettingsChanged();
  void UpdateInterrupt() {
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
    s_.intr = iir != kIirNone;
    s_.irqOutput = s_.intr && Out2();
  }

  const Nanos* now_;
  Line* line_ = nullptr;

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
    bool intr = false;
    bool irqOutput = false;
  };
  State s_;
};

}  // namespace platform
