#include "serial/receive.h"

#include "platform/bios.h"
#include "platform/cpu.h"
#include "platform/io.h"
#include "platform/registers.h"

SerialLineState LineState = {};

namespace {

// The errors that mark a received character as damaged.
constexpr uint8_t kLsrCharErrors = kLsrOverrun | kLsrParity | kLsrFraming;
// The low 16 bits of the ticks in a day, where the BIOS resets the count.
constexpr uint16_t kDayWrapLow = static_cast<uint16_t>(kTicksPerDay & 0xFFFF);

}  // namespace

uint16_t TicksSince(uint32_t start, uint32_t now) {
  const uint16_t s = static_cast<uint16_t>(start);
  const uint16_t n = static_cast<uint16_t>(now);
  if (now >= start) return static_cast<uint16_t>(n - s);
  return static_cast<uint16_t>(n + kDayWrapLow - s);
}

uint32_t ReadTickCount() { return ReadBiosDword(kBiosTickCount); }

uint16_t ListedPortBase(int16_t port) { return ReadBiosWord(static_cast<uint16_t>(kBiosSerialTable + 2 * port)); }

bool TransmitterReady(uint16_t base) { return (In(static_cast<uint16_t>(base + kUartLsr)) & kLsrThrEmpty) != 0; }

void ReceiveInterrupt() {
  // The 8259 holds this IRQ back until the end of interrupt, so the timer
  // and keyboard may interrupt us meanwhile.
  EnableInterrupts();
  for (;;) {
    const uint8_t iir = In(LineState.uartBase + kUartIir);
    if (iir == kIirModemStatus) {
      In(LineState.uartBase + kUartMsr);  // reading MSR clears it
    } else if (iir == kIirThrEmpty) {
      // Reading IIR cleared it.
    } else if (iir == kIirReceivedData || iir == kIirLineStatus) {
      ReceiveChar();
    } else {
      break;  // nothing pending (or FIFO bits, which this UART lacks)
    }
  }
  DisableInterrupts();
  Out(kPicCommand, kPicEoi);
}

void ReceiveChar() {
  const uint8_t lsr = In(LineState.uartBase + kUartLsr);
  const uint8_t c = In(LineState.uartBase + kUartRbr);
  // A character received with an error is stored as it is and never taken
  // for XON or XOFF.
  if (!(lsr & kLsrCharErrors) && LineState.flowControl) {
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
    const uint32_t start = ReadTickCount();
    while (!TransmitterReady(LineState.uartBase)) {
      if (TicksSince(start, ReadTickCount()) >= LineState.txTimeout) return -1;
    }
    if (LineState.pendingXoff) {
      Out(LineState.uartBase + kUartThr, LineState.pendingXoff);
      LineState.pendingXoff = 0;
      continue;
    }
    if (LineState.pendingXon) {
      Out(LineState.uartBase + kUartThr, LineState.pendingXon);
      LineState.pendingXon = 0;
      continue;
    }
    if (LineState.peerStopped == 1) return -1;
    Out(LineState.uartBase + kUartThr, static_cast<uint8_t>(byte));
    return 0;
  }
}
