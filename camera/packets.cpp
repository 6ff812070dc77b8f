#include "camera/packets.h"

#include <cstddef>
#include <utility>

uint16_t Checksum(const uint8_t* payload, int32_t count) {
  uint16_t sum = 0;
  for (int32_t i = 0; i < count; ++i) sum = static_cast<uint16_t>(sum + payload[i]);
  return sum;
}

//                                              ESC  'C'  length    code reg  checksum
const uint8_t Register16Query[kReadPacketSize]      = {0x1B, 0x43, 0x02, 0x00, 0x01, 0x10, 0x11, 0x00};
const uint8_t PageCountQuery[kReadPacketSize]       = {0x1B, 0x43, 0x02, 0x00, 0x01, 0x0A, 0x0B, 0x00};
const uint8_t ThumbnailSizeQuery[kReadPacketSize]   = {0x1B, 0x43, 0x02, 0x00, 0x01, 0x0D, 0x0E, 0x00};
const uint8_t ThumbnailDataRequest[kReadPacketSize] = {0x1B, 0x43, 0x02, 0x00, 0x04, 0x0F, 0x13, 0x00};
const uint8_t Register39Query[kReadPacketSize]      = {0x1B, 0x43, 0x02, 0x00, 0x01, 0x27, 0x28, 0x00};
const uint8_t PictureSizeQuery[kReadPacketSize]     = {0x1B, 0x43, 0x02, 0x00, 0x01, 0x0C, 0x0D, 0x00};
const uint8_t PictureDataRequest[kReadPacketSize]   = {0x1B, 0x43, 0x02, 0x00, 0x04, 0x0E, 0x12, 0x00};

namespace {

// ESC 'S', length 6, set register 0x11 to v, checksum 0x11 + v.
constexpr SetPacket SpeedRow(uint8_t v) {
  return {0x1B, 0x53, 0x06, 0x00, 0x00, 0x11, v, 0x00, 0x00, 0x00, static_cast<uint8_t>(0x11 + v), 0x00};
}

template <std::size_t... V>
constexpr std::array<SetPacket, sizeof...(V)> SpeedRows(std::index_sequence<V...>) {
  return {SpeedRow(static_cast<uint8_t>(V))...};
}

}  // namespace

const std::array<SetPacket, build::kTargetSpeedValue + 1> SpeedPackets =
    SpeedRows(std::make_index_sequence<build::kTargetSpeedValue + 1>());

// ESC 'C', length 6, set register 0x04 to picture 1, checksum.
uint8_t SelectPicturePacket[kSetPacketSize] = {0x1B, 0x43, 0x06, 0x00, 0x00, 0x04,
                                               0x01, 0x00, 0x00, 0x00, 0x05, 0x00};

void SetSelectedPicture(uint32_t picture) {
  SelectPicturePacket[6] = static_cast<uint8_t>(picture);
  SelectPicturePacket[7] = static_cast<uint8_t>(picture >> 8);
  SelectPicturePacket[8] = static_cast<uint8_t>(picture >> 16);
  SelectPicturePacket[9] = static_cast<uint8_t>(picture >> 24);
  const uint16_t sum = Checksum(SelectPicturePacket + 4, 6);
  SelectPicturePacket[10] = static_cast<uint8_t>(sum);
  SelectPicturePacket[11] = static_cast<uint8_t>(sum >> 8);
}

uint8_t ThumbnailSizeReply[kRegisterReplySize] = {};
uint8_t PageCountReply[kRegisterReplySize] = {};
uint8_t PictureSizeReply[kRegisterReplySize] = {};
