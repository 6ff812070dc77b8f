#include "platform/pc/channel.h"

#include "platform/pc/x86.h"

namespace {

void SendBytes(const void* bytes, size_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  asm volatile("rep outsb" : "+S"(p), "+c"(count) : "d"(pcchannel::kDebugConsolePort) : "memory");
}

}  // namespace

namespace pc {

void SendFrames(uint8_t kind, int prefix, const void* bytes, size_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  const size_t room = pcchannel::kMaxPayload - (prefix >= 0 ? 1 : 0);
  // Frames from the main flow and from a fault must not interleave.
  const uint32_t flags = SaveFlagsAndDisable();
  do {
    const size_t piece = count < room ? count : room;
    const size_t length = piece + (prefix >= 0 ? 1 : 0);
    uint8_t head[pcchannel::kHeaderSize + 1] = {kind, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                                               static_cast<uint8_t>(prefix)};
    SendBytes(head, pcchannel::kHeaderSize + (prefix >= 0 ? 1 : 0));
    SendBytes(p, piece);
    p += piece;
    count -= piece;
  } while (count > 0);
  RestoreFlags(flags);
}

}  // namespace pc
