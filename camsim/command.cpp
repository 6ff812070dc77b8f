/*
 * Gathers a command packet one byte at a time and turns the finished bytes into a request, or into
 * a refusal whose text says what was wrong. Start resets the state, Take appends bytes until the
 * length in the head is reached, and Decode then checks and interprets the same buffer. Decode
 * does not test for completeness itself, so it may run only after Take has returned kWhole.
 */
#include "camsim/command.h"

#include <iterator>
#include <utility>

#include "camera/protocol.h"
#include "camsim/log.h"
#include "camsim/packet.h"

namespace camsim {

using wire::Nanos;
using host::Refusal;
using host::Result;

void IncomingCommand::Start(uint8_t leadIn, Nanos at) {
  bytes_.assign(1, leadIn);
  flawAt_ = -1;
  lastAt_ = at;
}

Result<IncomingCommand::Step> IncomingCommand::Take(const wire::WireChar& c, Nanos at) {
  // The size before the push is this byte's index, the lead-in being 0. Only the first flaw is
  // kept.
  if (c.framingError && flawAt_ < 0) flawAt_ = static_cast<int>(bytes_.size());
  bytes_.push_back(c.value);
  lastAt_ = at;
  if (bytes_.size() < 4) return Step::kMore;
  const size_t length = Little16(bytes_.data() + 2);
  if (bytes_.size() == 4) {
    // Where the packet ends rests on the head: a head that cannot be
    // trusted ends it here.
    if (flawAt_ >= 0) return Refusal(Format("framing error in byte %d", flawAt_));
    if (length != 2 && length != 6) return Refusal(Format("bad payload length %zu", length));
    return Step::kMore;
  }
  // Head, payload and two checksum bytes: length 2 ends at 8 bytes, length 6 at 12.
  return bytes_.size() == 4 + length + 2 ? Step::kWhole : Step::kMore;
}

Result<Request> IncomingCommand::Decode() const {
  const uint8_t type = bytes_[1];
  // A whole packet has at least 8 bytes; with fewer than 6 this unsigned subtraction would wrap.
  const size_t length = bytes_.size() - 6;
  const uint8_t* payload = bytes_.data() + 4;
  const uint16_t sum = Checksum(payload, length);
  const uint16_t field = Little16(payload + length);
  // Take refuses flaws in the head only, so one in the payload or checksum surfaces here.
  if (flawAt_ >= 0) return Refusal(Format("framing error in byte %d", flawAt_));
  if (field != sum) return Refusal(Format("bad checksum 0x%04x, expected 0x%04x", field, sum));
  if (type != kPacketTypeCommand && type != kPacketTypeSpeed)
    return Refusal(Format("unknown packet type 0x%02x", type));

  Request r;
  r.code = payload[0];
  r.number = payload[1];
  size_t wantLength = 2;
  uint8_t wantType = kPacketTypeCommand;
  bool known = true;
  switch (r.code) {
    case kRequestSet:
      wantLength = 6;
      // With a 2-byte payload, payload + 2 is already the checksum, and a 32-bit read there would
      // pass the buffer's end.
      if (length == 6) r.what = Format("set of register 0x%02x to %u", r.number, Little32(payload + 2));
      else r.what = Format("set of register 0x%02x", r.number);
      if (r.number == kRegisterSpeed) wantType = kPacketTypeSpeed;
      known = r.number == kRegisterSpeed || r.number == kRegisterSelectedPicture;
      break;
    case kRequestReadRegister:
      r.what = Format("read of register 0x%02x", r.number);
      known = r.number == kRegisterPictureCount || r.number == kRegisterSelectedPicture ||
              r.number == kRegisterPictureSize || r.number == kRegisterThumbnailSize ||
              r.number == kRegisterStatus || r.number == kRegisterError;
      break;
    case kRequestReadObject:
      r.what = Format("read of object 0x%02x", r.number);
      known = r.number == kObjectPicture || r.number == kObjectThumbnail;
      break;
    default:
      return Refusal(Format("unknown request 0x%02x", r.code));
  }
  // These checks wait until after the switch because their messages need r.what.
  if (length != wantLength)
    return Refusal(Format("payload length %zu for a %s, expected %zu", length, r.what.c_str(), wantLength));
  if (type != wantType)
    return Refusal(Format("packet type 0x%02x for a %s, expected 0x%02x", type, r.what.c_str(), wantType));
  if (!known) return Refusal("unknown register or object in a " + r.what);
  r.value = length == 6 ? Little32(payload + 2) : 0;
  if (r.code == kRequestSet && r.number == kRegisterSpeed && r.value >= std::size(kSpeedValueBaud))
    return Refusal("speed value out of range in a " + r.what);
  return r;
}

}  // namespace camsim
