#include "serial/receive.h"

#include "platform/bios.h"
#include "platform/cpu.h"
#include "platform/io.h"

SerialLineState LineState = {};

namespace {

enum : uint8_t { kRbrThr = 0, kIir = 2, kLsr = 5, kMsr = 6 };
enum : uint8_t { kLsrErrors = 0x02 | 0x04 | 0x08, kLsrThrEmpty = 0x20 };
// The low 16 bits of the ticks in a day, where the BIOS resets the count.
constexpr uint16_t kDayWrapLow = static_cast<uint16_t>(kTicksPerDay & 0xFFFF);

}  // namespace

uint16_t TicksSince(uint32_t start, uint32_t now) {
  const uint16_t s = static_cast<uint16_t>(start);
  const uint16_t n = static_cast<uint16_t>(now);
  if (now >= start) return static_cast<uint16_t>(n - s);
  return static_cast<uint16_t>(n + kDayWrapLow - s);
}

void ReceiveInterrupt() {
  // The 8259 holds this IRQ back until the end of interrupt, so the timer
  // and keyboard may interrupt us meanwhile.
  EnableInterrupts();
  for (;;) {
    const uint8_t iir = In(LineState.uartBase + kIir);
    if (iir == 0x00) {
      In(LineState.uartBase + kMsr);  // modem status: reading MSR clears it
    } else if (iir == 0x02) {
      // THR empty: reading IIR cleared it.
    } else if (iir == 0x04 || iir == 0x06) {
      ReceiveChar();
    } else {
      break;  // nothing pending (or FIFO bits, which this UART lacks)
    }
  }
  DisableInterrupts();
  Out(0x20, 0x20);  // non-specific end of interrupt
}

void ReceiveChar() {
  const uint8_t lsr = In(LineState.uartBase + kLsr);
  const uint8_t c = In(LineState.uartBase + kRbrThr);
  // A character received with an error is stored as it is and never taken
  // for XON or XOFF.
  if (!(lsr & kLsrErrors) && LineState.flowControl) {
    if (c == XOFF) {
      LineState.peerStopped = 1;
      return;
    }
    if (c == XON) {
      LineState.peerStopped = 0;
      return;
    }
  }
  if (LineState.count < LineState.ringSize) {
    LineState.ring[LineState.head & LineState.ringMask] = c;
    ++LineState.head;
    ++LineState.count;
  }
  if (LineState.flowControl && LineState.count >= LineState.highWater &&
      (LineState.localStopped == 0 || LineState.count >= LineState.nearlyFull)) {
    LineState.localStopped = 1;
    LineState.pendingXoff = XOFF;
  }
}

int16_t GetByte() {
  if (LineState.count == 0) return -1;
  DisableInterrupts();
  const uint8_t c = LineState.ring[LineState.tail & LineState.ringMask];
  ++LineState.tail;
  --LineState.count;
  EnableInterrupts();
  if (LineState.localStopped == 1 && LineState.count <= LineState.lowWater) {
    LineState.localStopped = 0;
    LineState.pendingXon = XON;
  }
  return c;
}

int16_t PutByte(int16_t byte) {
  for (;;) {
    const uint32_t start = ReadBiosDword(kBiosTickCount);
    while (!(In(LineState.uartBase + kLsr) & kLsrThrEmpty)) {
      if (TicksSince(start, ReadBiosDword(kBiosTickCount)) >= LineState.txTimeout) return -1;
    }
    if (LineState.pendingXoff) {
      Out(LineState.uartBase + kRbrThr, LineState.pendingXoff);
      LineState.pendingXoff = 0;
      continue;
    }
    if (LineState.pendingXon) {
      Out(LineState.uartBase + kRbrThr, LineState.pendingXon);
      LineState.pendingXon = 0;
      continue;
    }
    if (LineState.peerStopped == 1) return -1;
    Out(LineState.uartBase + kRbrThr, static_cast<uint8_t>(byte));
    return 0;
  }
}
