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
  return 115200 / d;
}

uint8_t Uart8250::Read(uint8_t offset) {
  const bool dlab = (r_.lcr & 0x80) != 0;
  uint8_t value = 0xFF;
  // The driver reads IIR and LSR several times per character and most of
  // those reads change nothing: the interrupt is worked out again only
  // after a read that cleared something.
  switch (offset & 7) {
    case kRbrThr:
      if (dlab) return static_cast<uint8_t>(r_.divisor & 0xFF);
      value = r_.rbr;
      if (!(r_.lsr & kLsrDataReady)) return value;
      r_.lsr &= ~kLsrDataReady;
      break;
    case kIer:
      if (dlab) return static_cast<uint8_t>(r_.divisor >> 8);
      return r_.ier;
    case kIir:
      value = iir_;
      if (iir_ != 0x02) return value;
      threPending_ = false;
      break;
    case kLcr:
      return r_.lcr;
    case kMcr:
      return r_.mcr;
    case kLsr: {
      value = r_.lsr;
      // Reading LSR clears the error bits.
      constexpr uint8_t kErrors = kLsrOverrun | kLsrParity | kLsrFraming | kLsrBreak;
      if (!(r_.lsr & kErrors)) return value;
      r_.lsr &= ~kErrors;
      break;
    }
    case kMsr:
      value = r_.msr;
      if (!(r_.msr & 0x0F)) return value;
      r_.msr &= 0xF0;  // the delta bits clear on read
      break;
    case kScr:
      return r_.scr;
  }
  UpdateInterrupt();
  return value;
}

void Uart8250::Write(uint8_t offset, uint8_t value) {
  const bool dlab = (r_.lcr & 0x80) != 0;
  switch (offset & 7) {
    case kRbrThr:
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
    case kIer:
      if (dlab) {
        r_.divisor = static_cast<uint16_t>((r_.divisor & 0x00FF) | (value << 8));
        SettingsChanged();
        return;
      }
      // Enabling the THRE interrupt with THR empty raises it at once.
      if ((value & 0x02) && !(r_.ier & 0x02) && !thrFull_) threPending_ = true;
      r_.ier = value & 0x0F;
      break;
    case kIir:
      // FIFO control on later chips; this chip has no FIFO and ignores it.
      return;
    case kLcr: {
      const uint8_t old = r_.lcr;
      r_.lcr = value;
      if ((old & 0x3F) != (value & 0x3F)) SettingsChanged();
      break;
    }
    case kMcr: {
      const uint8_t old = r_.mcr;
      r_.mcr = value & 0x1F;
      if (line_ && (old & 0x03) != (r_.mcr & 0x03)) line_->ModemControl(r_.mcr & 0x01, r_.mcr & 0x02);
      break;
    }
    case kLsr:
    case kMsr:
      // Factory test registers; writes have no effect here.
      return;
    case kScr:
      r_.scr = value;
      return;
  }
  UpdateInterrupt();
}

void Uart8250::Receive(const WireChar& arrived) {
  WireChar c = arrived;
  if (c.baud != Baud() || (c.format & 0x3F) != (r_.lcr & 0x3F)) c = Garble(c);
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
  const uint8_t format = r_.lcr & 0x3F;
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
  if (line_) line_->ReceiverSettings(Baud(), r_.lcr & 0x3F);
}

void Uart8250::UpdateInterrupt() {
  uint8_t iir = 0x01;
  if ((r_.ier & 0x04) && (r_.lsr & (kLsrOverrun | kLsrParity | kLsrFraming | kLsrBreak)))
    iir = 0x06;
  else if ((r_.ier & 0x01) && (r_.lsr & kLsrDataReady))
    iir = 0x04;
  else if ((r_.ier & 0x02) && threPending_)
    iir = 0x02;
  else if ((r_.ier & 0x08) && (r_.msr & 0x0F))
    iir = 0x00;
  iir_ = iir;
  intr_ = iir != 0x01;
  if (irqChanged_) irqChanged_(intr_, Out2());
}

}  // namespace platform
