// The simulated camera's options, parsed once from the comma-separated
// key=value text of PICPULL_CAMERA or of the camsim tool's arguments into
// typed values that the camera takes as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/result.h"
#include "wire/line.h"

namespace camsim {

// Which of the camera's answers a line fault (drop, dup, garbage, reset,
// late) hits.
enum class Exchange {
  kNone,    // an answer no WHERE names
  kPacket,  // data packet K of picture P or of its thumbnail: P.K, tP.K
  kSelect,  // the answer to the selection of picture P: select:P
  kSize,    // the size reply of picture P or of its thumbnail: size:P, size:tP
  kCount,   // a picture count reply: count
  kNak,     // the answer to the N-th wake byte: nak:N
  kSpeed,   // the answer to the N-th speed request: speed:N
  kClose,   // the answer to the first speed request after the whole object: close:P, close:tP
  kStatus,  // the N-th reply of a status register (0x10 or 0x27): status:N
};

// One fault=KIND:WHERE[@I][xN] option, parsed.
struct Fault {
  enum class Kind {
    kChecksum, kSilent, kSizeType, kSizeValue, kReplySum, kWake, kCount, kDeaf,
    // Line faults, at any answer a WHERE names.
    kDrop, kDuplicate, kGarbage, kReset, kLate,
  };
  Kind kind = Kind::kDeaf;
  Exchange exchange = Exchange::kNone;  // line faults: the answer they hit
  bool thumbnail = false;  // checksum, silent, sizetype, sizevalue, packets, size, close: WHERE names a thumbnail (tP)
  uint32_t picture = 0;    // picture number P, 1-based
  uint32_t packet = 0;     // checksum, silent, packets: data packet K of the object, 1-based
  uint32_t value = 0;      // wake: N wake bytes; count: the value V; nak, speed, status: the N-th answer
  int64_t index = -1;      // drop, dup, garbage: @I, the character it hits (0-based); -1: a random one
  uint32_t times = 1;      // how many more times it fires (xN)
  std::string text;        // KIND:WHERE as given, for the log
};

struct CameraOptions {
  std::string card;              // card=DIR; empty: the sample card
  uint32_t packet = 2048;        // packet=N: payload bytes per data packet
  wire::Nanos latency = 0;   // latency=MS: turnaround before each answer
  std::string log;               // log=FILE: everything the camera rejected
  std::string device;            // device=PATH: only for the camsim tool
  wire::Nanos ftdi = 0;      // ftdi=MS: only for the camsim tool; an FTDI adapter's latency timer, 0: none
  std::vector<Fault> faults;     // fault=..., in the order given
  uint32_t noisePerBillion = 0;  // noise=RATE: the chance that a character sent gets a bit flipped
  uint64_t seed = 1;             // seed=N: where every random choice the camera makes starts
  std::string replay;            // replay=FILE: answer as the camera in this line trace did (replay.h)
};

// Whose options: the camera's own (PICPULL_CAMERA, for the camera inside
// the program), or the camsim tool's, which also takes device=.
enum class OptionSet { kCamera, kTool };

// Parses the comma-separated key=value options, where \, stands for a
// comma and \\ for a backslash (a backslash before anything else is
// itself); a later noise= or seed= replaces an earlier one. Fails with a
// message naming the offending option, and *options untouched,
// for anything it does not know, for an option of the tool given to the
// camera, and for an option of the simulated camera's given with replay=
// (only log= and device= go with it).
host::Result<> ParseCameraOptions(std::string_view text, CameraOptions* options,
                                      OptionSet set = OptionSet::kCamera);

}  // namespace camsim
