// An 8250/16450 UART: the chip alone, without its board wiring.
//
// The board gives it the time and a line to transmit on, feeds it received
// characters, and combines its two outputs INTR and OUT2 into the IRQ line
// (on a PC the interrupt reaches the bus only while OUT2 is set). Every
// change of state ends in UpdateInterrupt(), which recomputes IIR and INTR
// and tells the board.
#pragma once

#include <cstdint>
#include <functional>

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

  using IrqChanged = std::function<void(bool intr, bool out2)>;

  Uart8250(const Nanos* clock, IrqChanged irqChanged);

  void AttachLine(Line* line);

  uint8_t Read(uint8_t offset);
  void Write(uint8_t offset, uint8_t value);

  // A character has reached the receiver (at c.endNs, which is now).
  void Receive(const WireChar& c);

  // When the transmitter next needs the board's attention, and that work.
  Nanos NextEvent() const;
  void RunDue();

  uint32_t Baud() const;
  const Registers& Regs() const { return r_; }
  uint8_t Iir() const { return iir_; }
  bool Intr() const { return intr_; }
  bool Out2() const { return (r_.mcr & kMcrOut2) != 0; }

 private:
  void StartTransmit(uint8_t value);
  void SettingsChanged();
  void UpdateInterrupt();

  const Nanos* now_;
  IrqChanged irqChanged_;
  Line* line_ = nullptr;
  Registers r_;

  // Hidden state, not visible as a register:
  uint8_t thr_ = 0;           // holding register, valid while thrFull_
  bool thrFull_ = false;      // a character waits for the shift register
  Nanos shiftBusyUntil_ = 0;  // the shift register is sending until then
  // The THRE interrupt is latched when THR empties and cleared by writing
  // THR or by reading IIR while it is the interrupt shown.
  bool threPending_ = false;
  uint8_t iir_ = kIirNone;
  bool intr_ = false;
};

}  // namespace platform
