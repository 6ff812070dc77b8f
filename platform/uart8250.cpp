#include "platform/uart8250.h"

#include <utility>

namespace platform {

Uart8250::Uart8250(const Nanos* clock, IrqChanged irqChanged)
    : now_(clock), irqChanged_(std::move(irqChanged)) {}

void Uart8250::AttachLine(Line* line) {
  line_ = line;
  SettingsChanged();
}

uint32_t Uart8250::Baud() const {
  // A divisor of 0 divides by 65536 on the real chip.
  const uint32_t d = r_.divisor ? r_.divisor : 65536;
  return kUartBaudBase / d;
}

uint8_t Uart8250::Read(uint8_t offset) {
  const bool dlab = (r_.lcr & kLcrDlab) != 0;
  uint8_t value = 0xFF;
  // The driver reads IIR and LSR several times per character and most of
  // those reads change nothing: the interrupt is worked out again only
  // after a read that cleared something.
  switch (offset & 7) {
    case kUartRbr:
      if (dlab) return static_cast<uint8_t>(r_.divisor & 0xFF);
      value = r_.rbr;
      if (!(r_.lsr & kLsrDataReady)) return value;
      r_.lsr &= ~kLsrDataReady;
      break;
    case kUartIer:
      if (dlab) return static_cast<uint8_t>(r_.divisor >> 8);
      return r_.ier;
    case kUartIir:
      value = iir_;
      if (iir_ != kIirThrEmpty) return value;
      threPending_ = false;
      break;
    case kUartLcr:
      return r_.lcr;
    case kUartMcr:
      return r_.mcr;
    case kUartLsr:
      value = r_.lsr;
      // Reading LSR clears the error bits.
      if (!(r_.lsr & kLsrErrors)) return value;
      r_.lsr &= ~kLsrErrors;
      break;
    case kUartMsr:
      value = r_.msr;
      if (!(r_.msr & kMsrDeltas)) return value;
      r_.msr &= ~kMsrDeltas;  // the delta bits clear on read
      break;
    case kUartScr:
      return r_.scr;
  }
  UpdateInterrupt();
  return value;
}

void Uart8250::Write(uint8_t offset, uint8_t value) {
  const bool dlab = (r_.lcr & kLcrDlab) != 0;
  switch (offset & 7) {
    case kUartThr:
      if (dlab) {
        r_.divisor = static_cast<uint16_t>((r_.divisor & 0xFF00) | value);
        SettingsChanged();
        return;
      }
      threPending_ = false;
      if (!thrFull_ && shiftBusyUntil_ <= *now_) {
        StartTransmit(value);
        // The holding register empties into the shift register at once.
        threPending_ = true;
      } else {
        thr_ = value;
        thrFull_ = true;
        r_.lsr &= ~(kLsrThrEmpty | kLsrTxEmpty);
      }
      break;
    case kUartIer:
      if (dlab) {
        r_.divisor = static_cast<uint16_t>((r_.divisor & 0x00FF) | (value << 8));
        SettingsChanged();
        return;
      }
      // Enabling the THRE interrupt with THR empty raises it at once.
      if ((value & kIerThrEmpty) && !(r_.ier & kIerThrEmpty) && !thrFull_) threPending_ = true;
      r_.ier = value & 0x0F;
      break;
    case kUartIir:
      // FIFO control on later chips; this chip has no FIFO and ignores it.
      return;
    case kUartLcr: {
      const uint8_t old = r_.lcr;
      r_.lcr = value;
      if ((old & kLcrFormat) != (value & kLcrFormat)) SettingsChanged();
      break;
    }
    case kUartMcr: {
      const uint8_t old = r_.mcr;
      r_.mcr = value & 0x1F;
      constexpr uint8_t kLines = kMcrDtr | kMcrRts;
      if (line_ && (old & kLines) != (r_.mcr & kLines)) line_->ModemControl(r_.mcr & kMcrDtr, r_.mcr & kMcrRts);
      break;
    }
    case kUartLsr:
    case kUartMsr:
      // Factory test registers; writes have no effect here.
      return;
    case kUartScr:
      r_.scr = value;
      return;
  }
  UpdateInterrupt();
}

void Uart8250::Receive(const WireChar& arrived) {
  WireChar c = arrived;
  if (c.baud != Baud() || (c.format & kLcrFormat) != (r_.lcr & kLcrFormat)) c = Garble(c);
  // A character that arrives while the previous one is unread overwrites it.
  if (r_.lsr & kLsrDataReady) r_.lsr |= kLsrOverrun;
  r_.rbr = c.value;
  r_.lsr |= kLsrDataReady;
  if (c.framingError) r_.lsr |= kLsrFraming;
  UpdateInterrupt();
}

Nanos Uart8250::NextEvent() const { return thrFull_ ? shiftBusyUntil_ : kNever; }

void Uart8250::RunDue() {
  if (!thrFull_ && (r_.lsr & kLsrTxEmpty)) return;  // nothing on its way out
  bool changed = false;
  if (thrFull_ && shiftBusyUntil_ <= *now_) {
    thrFull_ = false;
    StartTransmit(thr_);
    threPending_ = true;
    changed = true;
  }
  // TEMT follows the shift register without an event of its own.
  const bool idle = !thrFull_ && shiftBusyUntil_ <= *now_;
  const uint8_t lsr = static_cast<uint8_t>((r_.lsr & ~kLsrTxEmpty) | (idle ? kLsrTxEmpty : 0));
  if (lsr != r_.lsr) r_.lsr = lsr;
  if (changed) UpdateInterrupt();
}

void Uart8250::StartTransmit(uint8_t value) {
  const uint8_t format = r_.lcr & kLcrFormat;
  const Nanos start = *now_;
  shiftBusyUntil_ = start + CharacterTime(Baud(), format);
  r_.lsr = static_cast<uint8_t>((r_.lsr | kLsrThrEmpty) & ~kLsrTxEmpty);
  if (line_) {
    WireChar c;
    c.value = value;
    c.endNs = shiftBusyUntil_;
    c.baud = Baud();
    c.format = format;
    line_->Transmit(c);
  }
}

void Uart8250::SettingsChanged() {
  if (line_) line_->ReceiverSettings(Baud(), r_.lcr & kLcrFormat);
}

void Uart8250::UpdateInterrupt() {
  uint8_t iir = kIirNone;
  if ((r_.ier & kIerLineStatus) && (r_.lsr & kLsrErrors))
    iir = kIirLineStatus;
  else if ((r_.ier & kIerReceivedData) && (r_.lsr & kLsrDataReady))
    iir = kIirReceivedData;
  else if ((r_.ier & kIerThrEmpty) && threPending_)
    iir = kIirThrEmpty;
  else if ((r_.ier & kIerModemStatus) && (r_.msr & kMsrDeltas))
    iir = kIirModemStatus;
  iir_ = iir;
  intr_ = iir != kIirNone;
  if (irqChanged_) irqChanged_(intr_, Out2());
}

}  // namespace platform
