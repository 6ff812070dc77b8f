// One run of picpull57 on the virtual PC against a camera whose every byte
// comes from an input of arbitrary bytes: the real driver, interrupt handler
// and protocol code, the program's own entry and ways out. Shared by the
// fuzzer and by the test that replays the inputs it once crashed on.
//
// The input:
//   byte 0     the run: bit 0 adds -T to the command line; bit 1 adds -f
//              and bit 2 -t, each with the next byte as a signed number;
//              bit 3 starts the BIOS clock the next byte's count of ticks
//              (plus one) before midnight; bit 4 types a key at the next
//              byte's count of 100 ms: Ctrl-C when bit 5 is set, else
//              Ctrl-Z. The operand bytes follow in that order.
//   the rest   the camera's answers, one taken each time the program has
//              sent a whole request: a command packet (ESC, type, length,
//              payload, checksum) or a single byte (a wake byte, an ACK)
//
// An answer is a list of elements. Each element starts with a control byte
// KKMNNNNN: M set means another element of the same answer follows, and
//   KK = 0  NNNNN raw bytes follow, sent as they are (none: no answer)
//   KK = 1  a pause of NNNNN x 100 ms before what follows
//   KK = 2  a register reply 03 00 04 00, value, checksum; the value is
//           NNNNN - 1 when NNNNN is not 0, else the next 4 input bytes
//   KK = 3  a data packet: 2-byte length, then that many payload bytes
//           from the input, then the checksum worked out by the line;
//           type 0x03 when bit 0 of NNNNN is set, else 0x02; bit 1 set
//           makes the checksum one too high
// The answer starts 1 ms after the request's last stop bit (or after the
// answer before it) and goes out back to back at the speed the UART
// receives at. What the input does not have is not sent: a packet cut
// short, and silence once the input is used up.
//
// The rules a run must keep, besides the sanitizers': it ends through the
// program's own ways out with status 0, 1 or 3 (2 only after a Ctrl-C);
// it leaves no temporary file and no file other than the pictures
// (picNNNNN.jpg) or thumbnails (thumbNNN.jpg) it was asked for; and it
// ends within bounds the program's own timeouts give: never 10 s of
// machine time with nothing on the line in either direction, never more
// than 63 s once the camera has fallen silent for good and the program has
// taken the last byte it sent from the receive ring (camera_harness.cpp
// works the bound out), and no more machine time than 10 s for each input
// byte and 2 minutes besides. A run that passes a bound is stopped there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "wire/line.h"

namespace fuzzing {

struct CameraRun {
  int status = -1;                           // how the program ended
  std::string violation;                     // empty, or what the run did wrong
  std::map<std::string, std::string> files;  // what it left in its folder
  wire::Nanos machineTime = 0;           // machine time at its end
};

// Runs the program on one input in a private folder, which is empty again
// afterwards; puts the driver, the machine and the program's module state
// back as a fresh process would find them. The working directory is the
// caller's again on return.
CameraRun RunCameraInput(const uint8_t* data, size_t size);

}  // namespace fuzzing
