// The channel goes out one byte at a time, through the debug console's
// port or COM2's transmitter, and keeps count of the frame on its way so
// that a CPU exception can complete it (FinishFrame).
#include "barepc/channel.h"

#include "barepc/x86.h"
#include "platform/registers.h"

namespace {

bool debugConsole = false;

// The frame on its way: its head, how much of it has gone, and how many
// payload bytes are still owed.
struct Progress {
  uint8_t head[pcchannel::kHeaderSize + 1];
  size_t headSize;
  size_t headSent;
  size_t payloadLeft;
};
volatile Progress progress;

void Put(uint8_t byte) {
  if (debugConsole) {
    pc::OutByte(pcchannel::kDebugConsolePort, byte);
    return;
  }
  // Polled: the transmitter's interrupt stays off, and COM2's IRQ with it.
  while (!(pc::InByte(pcchannel::kSerialChannelBase + kUartLsr) & kLsrThrEmpty)) {
  }
  pc::OutByte(pcchannel::kSerialChannelBase + kUartThr, byte);
}

void PutHead() {
  while (progress.headSent < progress.headSize) {
    Put(progress.head[progress.headSent]);
    progress.headSent = progress.headSent + 1;
  }
}

}  // namespace

namespace pc {

void OpenChannel() {
  // An emulator's debug console reads back its own port number; an empty
  // port on a PC's bus reads 0xFF.
  debugConsole = InByte(pcchannel::kDebugConsolePort) == pcchannel::kDebugConsolePort;
  if (debugConsole) return;
  constexpr uint16_t base = pcchannel::kSerialChannelBase;
  constexpr uint16_t divisor = kUartBaudBase / pcchannel::kSerialChannelBaud;
  OutByte(base + kUartIer, 0);
  OutByte(base + kUartLcr, kLcrDlab);
  OutByte(base + kUartDll, static_cast<uint8_t>(divisor));
  OutByte(base + kUartDlm, static_cast<uint8_t>(divisor >> 8));
  OutByte(base + kUartLcr, kLcr8N1);
  // DTR and RTS for a host that waits for them; OUT2 clear, so the UART's
  // interrupt never reaches the 8259.
  OutByte(base + kUartMcr, kMcrDtr | kMcrRts);
}

bool ChannelHasExitDevice() { return debugConsole; }

void SendFrames(uint8_t kind, int prefix, const void* bytes, size_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  const size_t room = pcchannel::kMaxPayload - (prefix >= 0 ? 1 : 0);
  do {
    const size_t piece = count < room ? count : room;
    const size_t length = piece + (prefix >= 0 ? 1 : 0);
    progress.head[0] = kind;
    progress.head[1] = static_cast<uint8_t>(length);
    progress.head[2] = static_cast<uint8_t>(length >> 8);
    progress.head[3] = static_cast<uint8_t>(prefix);
    progress.headSize = pcchannel::kHeaderSize + (prefix >= 0 ? 1 : 0);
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

}  // namespace pc
