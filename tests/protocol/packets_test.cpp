// Every command packet byte for byte, in each program's build.
#include <gtest/gtest.h>

#include <vector>

#include "camera/packets.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes, so a packet patched later does not change a value already taken. The caller's
// n must not exceed the packet's length, as nothing here checks it.
Bytes Of(const uint8_t* p, int n) { return Bytes(p, p + n); }

TEST(Packets, CatalogueBytes) {
  const std::vector<std::pair<Bytes, Bytes>> table = {
      {Of(Register16Query, 8), {0x1B, 0x43, 0x02, 0x00, 0x01, 0x10, 0x11, 0x00}},
      {Of(PageCountQuery, 8), {0x1B, 0x43, 0x02, 0x00, 0x01, 0x0A, 0x0B, 0x00}},
      {Of(ThumbnailSizeQuery, 8), {0x1B, 0x43, 0x02, 0x00, 0x01, 0x0D, 0x0E, 0x00}},
      {Of(ThumbnailDataRequest, 8), {0x1B, 0x43, 0x02, 0x00, 0x04, 0x0F, 0x13, 0x00}},
      {Of(Register39Query, 8), {0x1B, 0x43, 0x02, 0x00, 0x01, 0x27, 0x28, 0x00}},
      {Of(PictureSizeQuery, 8), {0x1B, 0x43, 0x02, 0x00, 0x01, 0x0C, 0x0D, 0x00}},
      {Of(PictureDataRequest, 8), {0x1B, 0x43, 0x02, 0x00, 0x04, 0x0E, 0x12, 0x00}},
      {Of(SpeedPacket(0), 12), {0x1B, 0x53, 0x06, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00, 0x11, 0x00}},
      {Of(SpeedPacket(2), 12), {0x1B, 0x53, 0x06, 0x00, 0x00, 0x11, 0x02, 0x00, 0x00, 0x00, 0x13, 0x00}},
      {Of(TargetSpeedPacket(), 12), EXPECTED_TARGET_SPEED_PACKET},
  };
  for (const auto& [actual, expected] : table) EXPECT_EQ(actual, expected);
  // Every packet the program holds obeys the checksum rule.
  for (const auto& [actual, expected] : table) {
    // Byte 2 is the low byte of the payload length, and the sum covers the payload alone. For the
    // page count query n is 2, so 01 + 0A = 0B is compared with bytes 6 and 7, low byte first.
    const int n = actual[2];
    EXPECT_EQ(Checksum(actual.data() + 4, n), Le16(actual.data() + 4 + n));
  }
  // The speed values 1 up to the target's are all held.
  EXPECT_EQ(SpeedPackets.size(), static_cast<size_t>(build::kTargetSpeedValue) + 1);
  // The index must equal the speed value in byte 6, or a lookup by value would yield a packet for
  // another speed.
  for (uint8_t v = 0; v < SpeedPackets.size(); ++v) EXPECT_EQ(SpeedPackets[v][6], v);
}

TEST(Packets, SelectPicturePatchedInPlace) {
  const Bytes resting = {0x1B, 0x43, 0x06, 0x00, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00};
  // Holds only while picture 1 is selected, since the packet is shared and each selection
  // overwrites it.
  EXPECT_EQ(Of(SelectPicturePacket, 12), resting);
  // Each tail is the picture number in four bytes, low byte first, then the sum. The sum adds
  // bytes, not the number: 256 gives 04 + 00 + 01 = 05.
  const std::vector<std::pair<uint32_t, Bytes>> table = {
      {12, {0x0C, 0x00, 0x00, 0x00, 0x10, 0x00}},
      {251, {0xFB, 0x00, 0x00, 0x00, 0xFF, 0x00}},
      {252, {0xFC, 0x00, 0x00, 0x00, 0x00, 0x01}},  // the carry reaches the high byte
      {256, {0x00, 0x01, 0x00, 0x00, 0x05, 0x00}},
  };
  for (const auto& [picture, tail] : table) {
    SetSelectedPicture(picture);
    EXPECT_EQ(Of(SelectPicturePacket + 6, 6), tail) << picture;
    EXPECT_EQ(Of(SelectPicturePacket, 6), Bytes(resting.begin(), resting.begin() + 6));
  }
  // Going from 3 back to 1 shows that the sum is made afresh, 05 and not 07 plus 1, and leaves the
  // packet as it was found.
  SetSelectedPicture(3);
  SetSelectedPicture(1);
  EXPECT_EQ(Of(SelectPicturePacket, 12), resting);
}

TEST(Packets, ChecksumWraps) {
  EXPECT_EQ(Checksum(nullptr, 0), 0);
  const Bytes ff(300, 0xFF);  // 300 x 255 = 76500 = 65536 + 10964
  EXPECT_EQ(Checksum(ff.data(), 300), 10964);
}

}  // namespace
