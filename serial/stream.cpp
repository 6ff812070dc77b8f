#include "serial/stream.h"

#include <cstdio>

#include "platform/keyboard.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/time.h"
#include "serial/port.h"
#include "serial/receive.h"

namespace {

constexpr int kPorts = 4;  // the BIOS table has room for four serial ports
constexpr int kCtrlZ = 0x1A;

// The internal read buffer of each port: allocated on first use, grown when
// a read needs more, kept until the program ends.
uint8_t* internalBuffer[kPorts] = {};
int32_t internalCapacity[kPorts] = {};

uint8_t* InternalBuffer(int16_t port, int32_t count) {
  if (port < 0 || port >= kPorts) return nullptr;
  int32_t capacity = internalCapacity[port] ? internalCapacity[port] : kInternalBufferStart;
  if (count > capacity) capacity = count;
  if (!internalBuffer[port]) {
    internalBuffer[port] = static_cast<uint8_t*>(FarMalloc(static_cast<size_t>(capacity)));
    if (!internalBuffer[port]) return nullptr;
    internalCapacity[port] = capacity;
  } else if (capacity > internalCapacity[port]) {
    // Grown with realloc, which may keep the block in place; its old
    // contents need not survive.
    uint8_t* grown = static_cast<uint8_t*>(FarRealloc(internalBuffer[port], static_cast<size_t>(capacity)));
    if (!grown) return nullptr;
    internalBuffer[port] = grown;
    internalCapacity[port] = capacity;
  }
  return internalBuffer[port];
}

// Reads count bytes in pieces ReadBytes can count; returns how many arrived.
int32_t ReadInto(int16_t port, uint8_t* buffer, int32_t count) {
  int32_t got = 0;
  while (got < count) {
    const int32_t left = count - got;
    const uint16_t piece = static_cast<uint16_t>(left > 0xFFFF ? 0xFFFF : left);
    const uint16_t n = ReadBytes(port, buffer + got, piece);
    got += n;
    if (n < piece) break;
  }
  return got;
}

}  // namespace

Leftovers LineLeftovers = Leftovers::kNone;

uint16_t WriteBytes(int16_t port, const uint8_t* bytes, uint16_t count) {
  if (LineLeftovers != Leftovers::kNone) SettleLine(port);
  const uint16_t base = ListedPortBase(port);
  for (uint16_t i = 0; i < count; ++i) {
    // The keyboard is looked at on every pass, even when the transmitter is
    // free at once: it is the user's way out of a line that never drains.
    bool ready;
    do {
      ready = TransmitterReady(base);
      if (KeyPressed() && ReadKey() == kCtrlZ) {
        ClosePort(port);
        Abort();
      }
    } while (!ready);
    Delay(2);
    LineOps.putByte(bytes[i]);
  }
  return count;
}

void SendBytes(int16_t port, const uint8_t* bytes, int32_t count) {
  const int32_t written = WriteBytes(port, bytes, static_cast<uint16_t>(count));
  if (written < count) {
    fputs("Cannot write enough !\n", stderr);
    StepDelay(2);
  }
}

namespace {

// Reads count bytes into buffer: count, or how many came before
// silenceTicks of silence.
inline uint16_t ReadUntilSilence(uint8_t* buffer, uint16_t count, uint16_t silenceTicks) {
  for (uint16_t i = 0; i < count; ++i) {
    int16_t c = LineOps.getByte();
    if (c == -1) {
      const uint32_t start = ReadTickCount();
      while ((c = LineOps.getByte()) == -1) {
        if (TicksSince(start, ReadTickCount()) >= silenceTicks) return i;
        WaitForInterrupt();
      }
    }
    buffer[i] = static_cast<uint8_t>(c);
  }
  return count;
}

}  // namespace

uint16_t ReadBytes(int16_t, uint8_t* buffer, uint16_t count) {
  const uint16_t got = ReadUntilSilence(buffer, count, kReceiveSilenceTicks);
  if (got < count) LineLeftovers = Leftovers::kLate;
  return got;
}

uint16_t ReadBytesWithin(int16_t, uint8_t* buffer, uint16_t count, uint16_t silenceTicks) {
  return ReadUntilSilence(buffer, count, silenceTicks);
}

uint8_t* ReadBlock(int16_t port, uint8_t* buffer, int32_t count) {
  if (!buffer && !(buffer = InternalBuffer(port, count))) return nullptr;
  return ReadInto(port, buffer, count) == count ? buffer : nullptr;
}

uint8_t* ReadWithTimeout(int16_t port, uint8_t* buffer, int32_t* length) {
  if (!buffer && !(buffer = InternalBuffer(port, *length))) return nullptr;
  *length = ReadInto(port, buffer, *length);
  return buffer;
}

int32_t DiscardInput(int16_t, uint16_t quietTicks) {
  int32_t dropped = 0;
  const uint32_t start = ReadTickCount();
  uint32_t heard = start;
  for (;;) {
    while (LineOps.getByte() != -1) {
      ++dropped;
      heard = ReadTickCount();
    }
    const uint32_t now = ReadTickCount();
    if (TicksSince(heard, now) >= quietTicks || TicksSince(start, now) >= kReceiveSilenceTicks) return dropped;
    WaitForInterrupt();
  }
}

void NoteUnfinishedAnswer() {
  if (LineLeftovers == Leftovers::kNone) LineLeftovers = Leftovers::kRest;
}

int32_t SettleLine(int16_t port) {
  if (LineLeftovers == Leftovers::kNone && LineState.count == 0) return 0;
  const uint16_t quiet = LineLeftovers == Leftovers::kLate ? kLateQuietTicks : kRestQuietTicks;
  LineLeftovers = Leftovers::kNone;
  return DiscardInput(port, quiet);
}

void StepDelay(uint16_t n) { Delay(static_cast<uint16_t>(n * 10)); }
