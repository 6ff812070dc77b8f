#include "virtualpc/chips/uart8250.h"

namespace virtualpc {

void Uart8250::AttachLine(Line* line) {
  line_ = line;
  SettingsChanged();
}

void Uart8250::Write(uint8_t offset, uint8_t value) {
  Registers& r = s_.regs;
  const bool dlab = (r.lcr & kLcrDlab) != 0;
  switch (offset & 7) {
    case kUartThr:
      if (dlab) {
        r.divisor = static_cast<uint16_t>((r.divisor & 0xFF00) | value);
        SettingsChanged();
        return;
      }
      s_.threPending = false;
      if (!s_.thrFull && s_.shiftBusyUntil <= *now_) {
        StartTransmit(value);
        // The holding register empties into the shift register at once.
        s_.threPending = true;
      } else {
        s_.thr = value;
        s_.thrFull = true;
        s_.nextEvent = s_.shiftBusyUntil;
        r.lsr &= ~(kLsrThrEmpty | kLsrTxEmpty);
      }
      break;
    case kUartIer:
      if (dlab) {
        r.divisor = static_cast<uint16_t>((r.divisor & 0x00FF) | (value << 8));
        SettingsChanged();
        return;
      }
      // Enabling the THRE interrupt with THR empty raises it at once.
      if ((value & kIerThrEmpty) && !(r.ier & kIerThrEmpty) && !s_.thrFull) s_.threPending = true;
      r.ier = value & 0x0F;
      break;
    case kUartIir:
      // FIFO control on later chips; this chip has no FIFO and ignores it.
      return;
    case kUartLcr: {
      const uint8_t old = r.lcr;
      r.lcr = value;
      if ((old & kLcrFormat) != (value & kLcrFormat)) SettingsChanged();
      break;
    }
    case kUartMcr: {
      const uint8_t old = r.mcr;
      r.mcr = value & 0x1F;
      constexpr uint8_t kLines = kMcrDtr | kMcrRts;
      if (line_ && (old & kLines) != (r.mcr & kLines)) line_->ModemControl(r.mcr & kMcrDtr, r.mcr & kMcrRts);
      out2_.Drive((r.mcr & kMcrOut2) != 0);
      break;
    }
    case kUartLsr:
    case kUartMsr:
      // Factory test registers; writes have no effect here.
      return;
    case kUartScr:
      r.scr = value;
      return;
  }
  UpdateInterrupt();
}

void Uart8250::RunDue() {
  Registers& r = s_.regs;
  if (!s_.thrFull && (r.lsr & kLsrTxEmpty)) return;  // nothing on its way out
  bool changed = false;
  if (s_.thrFull && s_.shiftBusyUntil <= *now_) {
    s_.thrFull = false;
    s_.nextEvent = kNever;
    StartTransmit(s_.thr);
    s_.threPending = true;
    changed = true;
  }
  // TEMT follows the shift register without an event of its own.
  const bool idle = !s_.thrFull && s_.shiftBusyUntil <= *now_;
  r.lsr = static_cast<uint8_t>((r.lsr & ~kLsrTxEmpty) | (idle ? kLsrTxEmpty : 0));
  if (changed) UpdateInterrupt();
}

void Uart8250::StartTransmit(uint8_t value) {
  const uint8_t format = s_.regs.lcr & kLcrFormat;
  s_.shiftBusyUntil = *now_ + wire::CharacterTime(s_.baud, format);
  s_.regs.lsr = static_cast<uint8_t>((s_.regs.lsr | kLsrThrEmpty) & ~kLsrTxEmpty);
  if (line_) {
    WireChar c;
    c.value = value;
    c.endNs = s_.shiftBusyUntil;
    c.baud = s_.baud;
    c.format = format;
    line_->Transmit(c);
  }
}

void Uart8250::SettingsChanged() {
  // A divisor of 0 divides by 65536 on the real chip.
  const uint32_t d = s_.regs.divisor ? s_.regs.divisor : 65536;
  s_.baud = kUartBaudBase / d;
  if (line_) line_->ReceiverSettings(s_.baud, s_.regs.lcr & kLcrFormat);
}

}  // namespace virtualpc
