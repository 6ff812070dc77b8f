/*
 * Holds the bytes of the requests sent to the camera and the buffers its register replies land in.
 * The read requests and speed rows are constant and carry their checksums, so callers send them as
 * they stand. The picture selection is rewritten in one shared array, so SetSelectedPicture has to
 * run before that packet is sent for another picture.
 */
#include "camera/packets.h"

#include <cstddef>
#include <utility>

// A count of zero or less gives 0. The cast wraps each step, so 0xFFFF plus 1 becomes 0.
uint16_t Checksum(const uint8_t* payload, int32_t count) {
  uint16_t sum = 0;
  for (int32_t i = 0; i < count; ++i) sum = static_cast<uint16_t>(sum + payload[i]);
  return sum;
}

// ESC 'C', payload length 2, the request and its register or object, and
// the checksum, the sum of those two bytes (which stays below 0x100 here).
// clang-format off
const uint8_t StatusQuery[kReadPacketSize] =
    {kLeadIn, kPacketTypeCommand, 0x02, 0x00, kRequestReadRegister, kRegisterStatus, 0x11, 0x00};
const uint8_t PageCountQuery[kReadPacketSize] =
    {kLeadIn, kPacketTypeCommand, 0x02, 0x00, kRequestReadRegister, kRegisterPictureCount, 0x0B, 0x00};
const uint8_t ThumbnailSizeQuery[kReadPacketSize] =
    {kLeadIn, kPacketTypeCommand, 0x02, 0x00, kRequestReadRegister, kRegisterThumbnailSize, 0x0E, 0x00};
const uint8_t ThumbnailDataRequest[kReadPacketSize] =
    {kLeadIn, kPacketTypeCommand, 0x02, 0x00, kRequestReadObject, kObjectThumbnail, 0x13, 0x00};
const uint8_t ErrorQuery[kReadPacketSize] =
    {kLeadIn, kPacketTypeCommand, 0x02, 0x00, kRequestReadRegister, kRegisterError, 0x28, 0x00};
const uint8_t PictureSizeQuery[kReadPacketSize] =
    {kLeadIn, kPacketTypeCommand, 0x02, 0x00, kRequestReadRegister, kRegisterPictureSize, 0x0D, 0x00};
const uint8_t PictureDataRequest[kReadPacketSize] =
    {kLeadIn, kPacketTypeCommand, 0x02, 0x00, kRequestReadObject, kObjectPicture, 0x12, 0x00};
// clang-format on

namespace {

// ESC 'S', length 6, set the speed register to v, checksum register + v.
constexpr SetPacket SpeedRow(uint8_t v) {
  return {kLeadIn, kPacketTypeSpeed, 0x06, 0x00, kRequestSet, kRegisterSpeed, v, 0x00, 0x00, 0x00,
          static_cast<uint8_t>(kRegisterSpeed + v), 0x00};
}

// Expands the indices 0, 1, 2 and so on into one row each, so a row's position is the speed value
// it sets.
template <std::size_t... V>
constexpr std::array<SetPacket, sizeof...(V)> SpeedRows(std::index_sequence<V...>) {
  return {SpeedRow(static_cast<uint8_t>(V))...};
}

}  // namespace

// The extra row makes the target value itself a valid index: a target of 4 gives rows 0 to 4.
const std::array<SetPacket, build::kTargetSpeedValue + 1> SpeedPackets =
    SpeedRows(std::make_index_sequence<build::kTargetSpeedValue + 1>());

// ESC 'C', length 6, set the selected picture to 1, checksum.
uint8_t SelectPicturePacket[kSetPacketSize] = {kLeadIn, kPacketTypeCommand, 0x06, 0x00, kRequestSet,
                                               kRegisterSelectedPicture, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00};

void SetSelectedPicture(uint32_t picture) {
  SelectPicturePacket[6] = static_cast<uint8_t>(picture);
  SelectPicturePacket[7] = static_cast<uint8_t>(picture >> 8);
  SelectPicturePacket[8] = static_cast<uint8_t>(picture >> 16);
  SelectPicturePacket[9] = static_cast<uint8_t>(picture >> 24);
  // Summed only after the value bytes are in place, from offset 4 to skip the head. Picture 255
  // gives 0x04 + 0xFF = 0x103, stored as 03 01, so the high byte matters here.
  const uint16_t sum = Checksum(SelectPicturePacket + 4, 6);
  SelectPicturePacket[10] = static_cast<uint8_t>(sum);
  SelectPicturePacket[11] = static_cast<uint8_t>(sum >> 8);
}

// Zeroed at start, these fail IsRegisterReplyHead until a reply has been read.
uint8_t ThumbnailSizeReply[kRegisterReplySize] = {};
uint8_t PageCountReply[kRegisterReplySize] = {};
uint8_t PictureSizeReply[kRegisterReplySize] = {};
