// The channel goes out one byte at a time through the debug console's
// port, and keeps count of the frame on its way so that a CPU exception
// can complete it (FinishFrame).
#include "platform/pc/channel.h"

#include "platform/pc/x86.h"

namespace {

// The frame on its way: its head, how much of it has gone, and how many
// payload bytes are still owed.
struct Progress {
  uint8_t head[pcchannel::kHeaderSize + 1];
  size_t headSize;
  size_t headSent;
  size_t payloadLeft;
};
volatile Progress progress;

void Put(uint8_t byte) { pc::OutByte(pcchannel::kDebugConsolePort, byte); }

void PutHead() {
  while (progress.headSent < progress.headSize) {
    Put(progress.head[progress.headSent]);
    progress.headSent = progress.headSent + 1;
  }
}

}  // namespace

namespace pc {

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
