// The channel goes out through the debug console's port, a byte at a time,
// or through COM2 behind the program: SendFrames puts the bytes in a ring
// that COM2's transmitter interrupt (IRQ 3) empties, and waits only while
// the ring is full. It keeps count of the frame on its way so that a CPU
// exception can complete it (FinishFrame).
#include "barepc/channel.h"

#include "barepc/x86.h"
#include "platform/cpu.h"
#include "platform/registers.h"

namespace {

constexpr uint16_t kBase = barepc::channel::kSerialChannelBase;
constexpr uint8_t kIrq = 3;
constexpr uint8_t kUartFcr = 2;         // FIFO control (write), where IIR is read
constexpr uint8_t kFcrEnable = 0x07;    // FIFOs on, both cleared
constexpr uint8_t kIirFifos = 0xC0;     // a 16550A with its FIFOs on
constexpr uint8_t kFifoDepth = 16;
constexpr uint32_t kInterruptFlag = 0x200;
// From a quarter of the memory above the kernel, up to this much: a
// picture is written whole, and 1 MB takes 91 s at 115200 baud.
constexpr size_t kLargestBuffer = 1u << 20;
constexpr size_t kSmallestBuffer = 1u << 12;

bool debugConsole = false;

// The ring: the program adds at head, the interrupt takes at tail; both
// count for ever, and only their difference and their low bits matter.
uint8_t firstBuffer[kSmallestBuffer];
uint8_t* ring = firstBuffer;
uint32_t ringMask = kSmallestBuffer - 1;
volatile uint32_t head = 0;
volatile uint32_t tail = 0;
volatile bool interruptOn = false;  // IER asks for THR empty
uint8_t burst = 1;                  // bytes THR takes when empty

// The frame on its way: its head, how much of it has gone, and how many
// payload bytes are still owed.
struct Progress {
  uint8_t head[barepc::channel::kHeaderSize + 1];
  size_t headSize;
  size_t headSent;
  size_t payloadLeft;
};
volatile Progress progress;

// With interrupts off: as many bytes from the ring as THR takes now.
void Transmit() {
  if (!(barepc::InByte(kBase + kUartLsr) & kLsrThrEmpty)) return;
  for (uint8_t n = 0; n < burst && tail != head; ++n) {
    barepc::OutByte(kBase + kUartThr, ring[tail & ringMask]);
    tail = tail + 1;
  }
}

void SetInterrupt(bool on) {
  interruptOn = on;
  barepc::OutByte(kBase + kUartIer, on ? kIerThrEmpty : 0);
}

void ChannelInterrupt() {
  barepc::InByte(kBase + kUartIir);  // takes the THR empty interrupt back
  Transmit();
  if (tail == head) SetInterrupt(false);
  barepc::OutByte(barepc::kPic1Command, barepc::kPicEndOfInterrupt);
}

void Put(uint8_t byte) {
  if (debugConsole) {
    barepc::OutByte(barepc::channel::kDebugConsolePort, byte);
    return;
  }
  uint32_t flags = barepc::SaveFlagsAndDisable();
  while (head - tail > ringMask) {
    if (flags & kInterruptFlag) {
      // sti takes effect after hlt begins: an interrupt that frees a place
      // cannot come between the test and the wait.
      asm volatile("sti; hlt" : : : "memory");
      flags = barepc::SaveFlagsAndDisable();
    } else {
      // Interrupts are off (a CPU exception's report): make room by hand.
      while (!(barepc::InByte(kBase + kUartLsr) & kLsrThrEmpty)) {
      }
      Transmit();
    }
  }
  ring[head & ringMask] = byte;
  head = head + 1;
  if (!interruptOn) {
    Transmit();
    SetInterrupt(true);
  }
  barepc::RestoreFlags(flags);
}

void PutHead() {
  while (progress.headSent < progress.headSize) {
    Put(progress.head[progress.headSent]);
    progress.headSent = progress.headSent + 1;
  }
}

}  // namespace

namespace barepc {

void OpenChannel(bool forceCom2) {
  // An emulator's debug console reads back its own port number; an empty
  // port on a PC's bus reads 0xFF.
  debugConsole = !forceCom2 && InByte(barepc::channel::kDebugConsolePort) == barepc::channel::kDebugConsolePort;
  if (debugConsole) return;
  constexpr uint16_t divisor = kUartBaudBase / barepc::channel::kSerialChannelBaud;
  OutByte(kBase + kUartIer, 0);
  OutByte(kBase + kUartLcr, kLcrDlab);
  OutByte(kBase + kUartDll, static_cast<uint8_t>(divisor));
  OutByte(kBase + kUartDlm, static_cast<uint8_t>(divisor >> 8));
  OutByte(kBase + kUartLcr, kLcr8N1);
  // An 8250 or 16450 has no FCR and reads 0 in IIR's top bits.
  OutByte(kBase + kUartFcr, kFcrEnable);
  burst = (InByte(kBase + kUartIir) & kIirFifos) == kIirFifos ? kFifoDepth : 1;
  InByte(kBase + kUartLsr);
  // DTR and RTS for a host that waits for them; OUT2 lets the transmitter's
  // interrupt through to IRQ 3.
  OutByte(kBase + kUartMcr, kMcrDtr | kMcrRts | kMcrOut2);
  SetVector(kMasterIrqBase + kIrq, ChannelInterrupt);
  OutByte(kPic1Data, static_cast<uint8_t>(InByte(kPic1Data) & ~(1u << kIrq)));
}

bool ChannelIsBuffered() { return !debugConsole; }

size_t ChannelBufferSize(size_t freeMemory) {
  size_t size = kLargestBuffer;
  while (size > kSmallestBuffer && size > freeMemory / 4) size /= 2;
  return size;
}

void SetChannelBuffer(uint8_t* buffer, size_t size) {
  DrainChannel();
  ring = buffer;
  ringMask = static_cast<uint32_t>(size - 1);
}

bool ChannelHasExitDevice() { return debugConsole; }

void SendFrames(uint8_t kind, int prefix, const void* bytes, size_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  const size_t room = barepc::channel::kMaxPayload - (prefix >= 0 ? 1 : 0);
  do {
    const size_t piece = count < room ? count : room;
    const size_t length = piece + (prefix >= 0 ? 1 : 0);
    progress.head[0] = kind;
    progress.head[1] = static_cast<uint8_t>(length);
    progress.head[2] = static_cast<uint8_t>(length >> 8);
    progress.head[3] = static_cast<uint8_t>(prefix);
    progress.headSize = barepc::channel::kHeaderSize + (prefix >= 0 ? 1 : 0);
    progress.headSent = 0;
    progress.payloadLeft = piece;
    PutHead();
    while (progress.payloadLeft > 0) {
      Put(*p++);
      progress.payloadLeft = progress.payloadLeft - 1;
    }
    count -= piece;
  } while (count > 0);
}

void FinishFrame() {
  PutHead();
  while (progress.payloadLeft > 0) {
    Put(0);
    progress.payloadLeft = progress.payloadLeft - 1;
  }
}

void DrainChannel() {
  if (debugConsole) return;
  const uint32_t flags = SaveFlagsAndDisable();
  SetInterrupt(false);
  while (tail != head) {
    while (!(InByte(kBase + kUartLsr) & kLsrThrEmpty)) {
    }
    Transmit();
  }
  while (!(InByte(kBase + kUartLsr) & kLsrTxEmpty)) {
  }
  RestoreFlags(flags);
}

}  // namespace barepc
