// The numbers of the camera protocol, named once for the packet catalogue
// and the simulated camera: constants only, so that camsim/ needs nothing
// else of the program.
#pragma once

#include <cstdint>

// Single control bytes.
inline constexpr uint8_t WakeByte = 0x00;  // sent until the camera answers NAK
inline constexpr uint8_t ACK = 0x06;       // after every register reply and every good data packet
inline constexpr uint8_t NAK = 0x15;       // the camera's answer to a wake byte

// Command packets: lead-in, packet type, payload length, payload, checksum.
inline constexpr uint8_t kLeadIn = 0x1B;             // ESC
inline constexpr uint8_t kPacketTypeCommand = 0x43;  // 'C': every request but the speed request
inline constexpr uint8_t kPacketTypeSpeed = 0x53;    // 'S': the set of the speed register

// Reply packets: packet type, second byte, payload length, payload,
// checksum. The camera marks its last packet; readers take both alike.
inline constexpr uint8_t kReplyTypeMore = 0x02;  // more packets follow
inline constexpr uint8_t kReplyTypeLast = 0x03;  // the last (or only) packet, and every register reply

// The first payload byte of a command packet.
inline constexpr uint8_t kRequestSet = 0x00;           // register, then a 32-bit value
inline constexpr uint8_t kRequestReadRegister = 0x01;  // register; a register reply answers
inline constexpr uint8_t kRequestReadObject = 0x04;    // object; a run of reply packets answers

// The camera's registers, by their role.
inline constexpr uint8_t kRegisterSelectedPicture = 0x04;  // 1-based picture the sizes and objects are of
inline constexpr uint8_t kRegisterPictureCount = 0x0A;     // pictures on the card
inline constexpr uint8_t kRegisterPictureSize = 0x0C;      // bytes in the selected picture
inline constexpr uint8_t kRegisterThumbnailSize = 0x0D;    // bytes in its thumbnail
inline constexpr uint8_t kRegisterStatus = 0x10;           // the camera's state; picpull reads it unseen
inline constexpr uint8_t kRegisterSpeed = 0x11;            // the link speed, as a speed value below
inline constexpr uint8_t kRegisterError = 0x27;            // the last error; picpull reads it unseen

// The camera's objects, each read as a run of reply packets whose payload
// adds up to the size its register gives.
inline constexpr uint8_t kObjectPicture = 0x0E;    // the selected picture (size: kRegisterPictureSize)
inline constexpr uint8_t kObjectThumbnail = 0x0F;  // its thumbnail (size: kRegisterThumbnailSize)

// The line speed of each value of the speed register; 0 sets the speed the
// camera powers on at.
inline constexpr uint32_t kSpeedValueBaud[] = {19200, 9600, 19200, 38400, 57600, 115200};
