/*
 * Recognises, byte by byte, the sequences a program sends the camera and puts them into words.
 * SentReader::Add gathers a packet in bytes_ and count_ across calls, and after each byte checks
 * that it can still become a fixed request or the select packet. A whole one comes out as a
 * Sequence, which SequenceName turns into text. Every result but kMore leaves count_ at zero, so
 * the next byte starts afresh.
 */
#include "trace/catalogue.h"

#include <cstdio>
#include <cstring>

#include "camera/packets.h"
#include "camera/protocol.h"

namespace trace {

// The catalogue is compiled with the picpull115 configuration, whose
// SpeedPackets run from 0 to 5: every speed packet any program sends.
static_assert(build::kTargetSpeedValue == 5, "the catalogue must hold the speed packets 0 to 5");

namespace {

struct Fixed {
  const uint8_t* bytes;
  int size;
};

// Every fixed request of the catalogue; the select packet is matched on
// its head and checksum, since its value changes.
const Fixed kFixed[] = {
    {StatusQuery, kReadPacketSize},         {PageCountQuery, kReadPacketSize},
    {ThumbnailSizeQuery, kReadPacketSize},  {ThumbnailDataRequest, kReadPacketSize},
    {ErrorQuery, kReadPacketSize},          {PictureSizeQuery, kReadPacketSize},
    {PictureDataRequest, kReadPacketSize},  {SpeedPackets[0].data(), kSetPacketSize},
    {SpeedPackets[1].data(), kSetPacketSize}, {SpeedPackets[2].data(), kSetPacketSize},
    {SpeedPackets[3].data(), kSetPacketSize}, {SpeedPackets[4].data(), kSetPacketSize},
    {SpeedPackets[5].data(), kSetPacketSize},
};

// The select packet's constant part: lead-in to register, as it rests.
constexpr int kSelectHead = 6;
constexpr int kValueAt = 6;
constexpr int kPayloadAt = 4;
// The checksum covers these six bytes, 4 to 9 of the packet, and follows them low byte first at 10
// and 11.
constexpr int kSetPayload = 6;

// The size test comes first, so memcmp never reads past the end of the shorter request.
bool IsPrefix(const uint8_t* bytes, int count, const uint8_t* of, int size) {
  return count <= size && memcmp(bytes, of, static_cast<size_t>(count)) == 0;
}

// Compares six bytes at most: with nine gathered, bytes 6 to 8 pass whatever they hold, and Add's
// checksum test settles them later.
bool SelectPrefix(const uint8_t* bytes, int count) {
  const int head = count < kSelectHead ? count : kSelectHead;
  return count <= kSetPacketSize && memcmp(bytes, SelectPicturePacket, static_cast<size_t>(head)) == 0;
}

// Needs a whole packet from kFixed, since it reads the type, payload and value at fixed places
// without a length.
Sequence FromFixed(const uint8_t* b) {
  Sequence s;
  if (b[1] == kPacketTypeSpeed) {
    s.ask = Ask::kSpeed;
    s.code = b[kValueAt];
  } else {
    s.ask = b[kPayloadAt] == kRequestReadObject ? Ask::kObject : Ask::kRegister;
    s.code = b[kPayloadAt + 1];
  }
  return s;
}

}  // namespace

SentReader::Step SentReader::Add(uint8_t byte, Sequence* sequence) {
  // Wake and ACK stand alone only between packets; inside one, the same byte values are data.
  if (count_ == 0 && byte != kLeadIn) {
    if (byte == WakeByte || byte == ACK) {
      *sequence = Sequence{};
      sequence->ask = byte == WakeByte ? Ask::kWake : Ask::kAck;
      return Step::kWhole;
    }
    return Step::kWrong;
  }
  bytes_[count_++] = byte;
  bool prefix = SelectPrefix(bytes_, count_);
  for (const Fixed& f : kFixed) prefix = prefix || IsPrefix(bytes_, count_, f.bytes, f.size);
  // The byte that fits nothing is dropped together with those before it. This also bounds count_,
  // as no prefix outgrows its packet.
  if (!prefix) {
    count_ = 0;
    return Step::kWrong;
  }
  for (const Fixed& f : kFixed) {
    if (count_ == f.size && IsPrefix(bytes_, count_, f.bytes, f.size)) {
      *sequence = FromFixed(bytes_);
      count_ = 0;
      return Step::kWhole;
    }
  }
  // Speed packets have this size too, but a complete one has already returned from the loop above.
  if (count_ == kSetPacketSize) {
    // The select packet: its checksum must be that of its value.
    count_ = 0;
    if (Checksum(bytes_ + kPayloadAt, kSetPayload) != Le16(bytes_ + kPayloadAt + kSetPayload)) return Step::kWrong;
    *sequence = Sequence{};
    sequence->ask = Ask::kSelect;
    sequence->picture = Le32(bytes_ + kValueAt);
    return Step::kWhole;
  }
  return Step::kMore;
}

const char* RegisterName(uint8_t reg) {
  switch (reg) {
    case kRegisterPictureCount: return "count";
    case kRegisterPictureSize: return "picture size";
    case kRegisterThumbnailSize: return "thumbnail size";
    case kRegisterStatus: return "status (0x10)";
    case kRegisterError: return "error (0x27)";
    default: return "register";
  }
}

void SequenceName(const Sequence& s, char* out, size_t size) {
  switch (s.ask) {
    case Ask::kWake: snprintf(out, size, "wake"); break;
    case Ask::kAck: snprintf(out, size, "ACK"); break;
    case Ask::kBreak: snprintf(out, size, "break (00 at 1200)"); break;
    case Ask::kSelect: snprintf(out, size, "select %lu", static_cast<unsigned long>(s.picture)); break;
    case Ask::kRegister: snprintf(out, size, "%s?", RegisterName(s.code)); break;
    case Ask::kObject:
      snprintf(out, size, "%s data?", s.code == kObjectPicture ? "picture" : "thumbnail");
      break;
    case Ask::kSpeed:
      if (s.code == 0) {
        snprintf(out, size, "speed 0 (power-on)");
      } else {
        // The table is read only for codes below 6; a higher one prints a rate of 0.
        snprintf(out, size, "speed %u (%lu)", s.code,
                 static_cast<unsigned long>(s.code < 6 ? kSpeedValueBaud[s.code] : 0));
      }
      break;
  }
}

}  // namespace trace
