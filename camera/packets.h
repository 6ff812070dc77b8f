// Every byte that crosses the line between picpull and the camera.
//
// Command packets (picpull to camera):
//   0x1B, type ('C', or 'S' for the speed request), payload length (16-bit
//   little-endian), payload (request code and operands), checksum (16-bit
//   little-endian sum of the payload bytes).
// Reply packets (camera to picpull):
//   type (0x02 or 0x03), a second byte, payload length, payload, checksum.
// A register reply is a reply packet of exactly 10 bytes:
//   03 00 04 00, the 32-bit little-endian value, its checksum.
#pragma once

#include <array>
#include <cstdint>

#include "build/config.h"
#include "camera/protocol.h"

inline constexpr int kReadPacketSize = 8;    // a read-register or read-object request
inline constexpr int kSetPacketSize = 12;    // a set request
inline constexpr int kPacketHeadSize = 4;    // type, second byte, payload length
inline constexpr int kRegisterReplySize = 10;

// Offsets into a reply packet head and a register reply.
inline constexpr int kReplyType = 0;
inline constexpr int kReplyLength = 2;
inline constexpr int kReplyValue = 4;

// The 16-bit sum of count payload bytes, wrapping modulo 65536.
uint16_t Checksum(const uint8_t* payload, int32_t count);

// Reads a 16-bit or 32-bit little-endian number.
inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Whether a register reply starts 03 00 04 00, as every one does.
inline bool IsRegisterReplyHead(const uint8_t* reply) {
  return reply[kReplyType] == kReplyTypeLast && reply[1] == 0x00 && Le16(reply + kReplyLength) == 4;
}

// Whether a register reply's checksum is the sum of its four value bytes.
inline bool IsRegisterSumRight(const uint8_t* reply) {
  return Checksum(reply + kReplyValue, 4) == Le16(reply + kRegisterReplySize - 2);
}

// Whether the second reading of a register whose first reply had a wrong
// checksum is taken: its own checksum is right, or it carries the first's
// value (a camera whose checksum follows a rule of its own).
inline bool IsSecondReplyTaken(const uint8_t* first, const uint8_t* second) {
  return IsRegisterSumRight(second) || Le32(first + kReplyValue) == Le32(second + kReplyValue);
}

// The fixed requests.
extern const uint8_t StatusQuery[kReadPacketSize];           // read kRegisterStatus
extern const uint8_t PageCountQuery[kReadPacketSize];        // read kRegisterPictureCount
extern const uint8_t ThumbnailSizeQuery[kReadPacketSize];    // read kRegisterThumbnailSize
extern const uint8_t ThumbnailDataRequest[kReadPacketSize];  // read kObjectThumbnail
extern const uint8_t ErrorQuery[kReadPacketSize];            // read kRegisterError
extern const uint8_t PictureSizeQuery[kReadPacketSize];      // read kRegisterPictureSize
extern const uint8_t PictureDataRequest[kReadPacketSize];    // read kObjectPicture

// The status and error queries under the names the camera's packet list
// gives them, after their registers' numbers.
inline constexpr const uint8_t (&Register16Query)[kReadPacketSize] = StatusQuery;
inline constexpr const uint8_t (&Register39Query)[kReadPacketSize] = ErrorQuery;
static_assert(kRegisterStatus == 16 && kRegisterError == 39);

// SpeedPackets[v] sets kRegisterSpeed to v (kSpeedValueBaud), for v = 0 up
// to this program's target speed value.
using SetPacket = std::array<uint8_t, kSetPacketSize>;
extern const std::array<SetPacket, build::kTargetSpeedValue + 1> SpeedPackets;
inline const uint8_t* SpeedPacket(uint8_t value) { return SpeedPackets[value].data(); }
inline const uint8_t* TargetSpeedPacket() { return SpeedPacket(build::kTargetSpeedValue); }

// Sets kRegisterSelectedPicture; patched in place before each send, it
// rests at picture 1.
extern uint8_t SelectPicturePacket[kSetPacketSize];
// Sets the packet's value to the 1-based picture number and its checksum.
void SetSelectedPicture(uint32_t picture);

// The last register reply of each kind whose value is used.
extern uint8_t ThumbnailSizeReply[kRegisterReplySize];
extern uint8_t PageCountReply[kRegisterReplySize];
extern uint8_t PictureSizeReply[kRegisterReplySize];
