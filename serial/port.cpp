#include "serial/port.h"

#include <cstdarg>
#include <cstdio>

#include "platform/bios.h"
#include "platform/cpu.h"
#include "platform/io.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/registers.h"
#include "serial/receive.h"

const PortConfig DefaultPortConfig = {19200, 0x4000, 0, kLcr8N1};

LineOpsTable LineOps = {GetByte, PutByte, ShutdownPort};

namespace {

uint8_t irqMask = 0;             // the port's bit in the 8259 mask
InterruptHandler savedVector = nullptr;  // the vector found before the port was opened
uint8_t modemControl = 0;        // last value written to MCR
bool open = false;               // configured and not yet shut down

uint8_t InterruptNumber() { return UartVector(LineState.uartBase); }

// The short recovery pause after a register write.
void IoPause() {}

// ESC [33m, "the receive buffer cannot be obtained" in Shift-JIS, ESC [m.
const unsigned char kNoRingMessage[] = {
    0x1B, 0x5B, 0x33, 0x33, 0x6D, 0x8E, 0xF3, 0x90, 0x4D, 0xCA, 0xDE, 0xAF,
    0xCC, 0xA7, 0x20, 0x82, 0xAA, 0x8A, 0x6C, 0x93, 0xBE, 0x82, 0xC5, 0x82,
    0xAB, 0x82, 0xDC, 0x82, 0xB9, 0x82, 0xF1, 0x2E, 0x1B, 0x5B, 0x6D, 0x0A};

}  // namespace

int16_t OpenPort(int16_t) {
  InstallSigintHandler(BreakHandler);
  const int16_t result = ConfigurePort(&DefaultPortConfig);
  if (result == kNoSerialPort) {
    fputs("picpull: this PC has no first serial port (COM1); connect the camera there "
          "or set PICPULL_COM1\n",
          stderr);
    return 1;
  }
  if (result != 0) {
    fwrite(kNoRingMessage, 1, sizeof kNoRingMessage, stderr);
    return 1;
  }
  return 0;
}

int16_t ConfigurePort(const PortConfig* config) {
  LineOps = {GetByte, PutByte, ShutdownPort};

  // Without a first serial port there is nothing to program: the I/O
  // addresses 0 to 7 belong to the DMA controller.
  const uint16_t base = ReadBiosWord(kBiosSerialTable);
  if (base == 0) return kNoSerialPort;

  uint8_t* ring = static_cast<uint8_t*>(FarMalloc(config->rxBufferSize));
  if (!ring) return kNoRingMemory;

  // The handler may be live (a re-configuration): it sees either the old
  // ring or the new, empty one.
  uint8_t* oldRing = LineState.ring;
  DisableInterrupts();
  LineState.ring = ring;
  LineState.ringSize = config->rxBufferSize;
  LineState.ringMask = static_cast<uint16_t>(config->rxBufferSize - 1);
  LineState.nearlyFull = static_cast<uint16_t>(config->rxBufferSize - 10);
  LineState.head = 0;
  LineState.tail = 0;
  LineState.count = 0;
  LineState.lowWater = static_cast<uint16_t>(config->rxBufferSize >> 2);
  LineState.highWater = static_cast<uint16_t>((config->rxBufferSize >> 2) * 3);
  EnableInterrupts();
  if (open) FarFree(oldRing);

  LineState.uartBase = base;
  LineState.txTimeout = 18;
  LineState.peerStopped = 0;
  LineState.localStopped = 0;
  LineState.flowControl = static_cast<uint16_t>(config->flowControl);
  LineState.pendingXon = 0;
  LineState.pendingXoff = 0;

  irqMask = static_cast<uint8_t>(1u << UartIrq(LineState.uartBase));

  Out(LineState.uartBase + kUartMcr, 0x00);  // OUT2 off: the IRQ leaves the bus
  IoPause();
  Out(LineState.uartBase + kUartLcr, 0x00);
  IoPause();
  Out(LineState.uartBase + kUartIer, 0x00);  // no interrupts
  IoPause();

  const uint8_t n = InterruptNumber();
  if (!open) savedVector = GetVector(n);
  SetVector(n, ReceiveInterrupt);

  SetSpeed(config->baud);

  Out(LineState.uartBase + kUartLcr, config->lineControl);
  IoPause();
  Out(LineState.uartBase + kUartIer, kIerReceivedData);
  IoPause();
  modemControl = kMcrDtr | kMcrRts | kMcrOut2;
  Out(LineState.uartBase + kUartMcr, modemControl);

  DisableInterrupts();
  Out(kPicMask, static_cast<uint8_t>(In(kPicMask) & ~irqMask));
  EnableInterrupts();

  open = true;
  return 0;
}

void SetSpeed(uint32_t baud) {
  const uint32_t divisor = baud ? kUartBaudBase / baud : 0;
  if (divisor == 0) return;
  const uint16_t lcr = LineState.uartBase + kUartLcr;
  DisableInterrupts();
  Out(lcr, static_cast<uint8_t>(In(lcr) | kLcrDlab));
  IoPause();
  Out(LineState.uartBase + kUartDlm, static_cast<uint8_t>(divisor >> 8));
  IoPause();
  Out(LineState.uartBase + kUartDll, static_cast<uint8_t>(divisor));
  IoPause();
  Out(lcr, static_cast<uint8_t>(In(lcr) & ~kLcrDlab));
  EnableInterrupts();
  IoPause();
}

void ShutdownPort() {
  if (!open) return;
  DisableInterrupts();
  Out(kPicMask, static_cast<uint8_t>(In(kPicMask) | irqMask));
  EnableInterrupts();
  modemControl &= static_cast<uint8_t>(~kMcrOut2);  // DTR and RTS stay on
  Out(LineState.uartBase + kUartMcr, modemControl);
  IoPause();
  Out(LineState.uartBase + kUartLcr, 0x00);
  IoPause();
  Out(LineState.uartBase + kUartIer, 0x00);
  // IER is 0 and the IRQ masked: the handler can no longer touch the ring.
  FarFree(LineState.ring);
  LineState.ring = nullptr;
  LineState.count = 0;
  SetVector(InterruptNumber(), savedVector);
  open = false;
}

void ClosePort(int16_t) { LineOps.close(); }

void FailRun(int16_t port, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  ClosePort(port);
  Exit(1);
}

void BreakHandler(int sig) {
  LineOps.close();
  Exit(sig);
}
