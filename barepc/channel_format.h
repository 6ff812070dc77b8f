// The channel from the bare PC to its host, in frames: a kind byte, the
// payload's length (16-bit little-endian), the payload. A file travels as
// kOpen, kData... and kCommit or kAbort, each payload led by its number.
#pragma once

#include <cstdint>

namespace barepc::channel {

enum Kind : uint8_t {
  kStart = 'S',   // kStartText
  kStdout = 'O',  // bytes for the standard output
  kStderr = 'E',  // bytes for the standard error stream
  kOpen = 'F',    // number, then the template of the file's temporary name
  kData = 'D',    // number, then bytes of the file
  kCommit = 'C',  // number, then the name the file is stored under
  kAbort = 'A',   // number: the file is not kept
  kExit = 'X',    // the exit status, one byte
};

inline constexpr char kStartText[] = "picpull bare PC 1";
inline constexpr uint16_t kMaxPayload = 0xFFFF;
inline constexpr int kHeaderSize = 3;

// The debug console port the frames go out on in an emulator, and the port
// of the device that ends the machine there with an exit status.
inline constexpr uint16_t kDebugConsolePort = 0xE9;
inline constexpr uint16_t kExitPort = 0xF4;

// Where a machine without a debug console sends them: COM2, 8N1. Its exit
// is the exit frame, after which the machine halts.
inline constexpr uint16_t kSerialChannelBase = 0x2F8;
inline constexpr uint32_t kSerialChannelBaud = 115200;

}  // namespace barepc::channel
