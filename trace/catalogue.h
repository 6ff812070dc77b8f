// The program's sent bytes read back as the sequences of its packet
// catalogue (camera/packets.h): the wake byte, ACK, the speed packets, the
// register queries, the picture select and the data requests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trace {

enum class Ask : uint8_t {
  kWake,      // WakeByte
  kAck,       // ACK
  kSpeed,     // a SpeedPacket; code is its value
  kSelect,    // SelectPicturePacket; picture is its number
  kRegister,  // a register query; code is the register
  kObject,    // a data request; code is the object
  kBreak,     // the NUL at 1200 baud that stops a camera at the end
};

struct Sequence {
  Ask ask = Ask::kWake;
  uint8_t code = 0;
  uint32_t picture = 0;
};

// The one character the program sends at this speed: the closing break.
inline constexpr uint32_t kBreakBaud = 1200;

// Collects sent bytes into sequences of the catalogue, one byte at a time.
class SentReader {
 public:
  enum class Step : uint8_t {
    kMore,   // a packet begun: more bytes to come
    kWhole,  // *sequence holds the sequence this byte completed
    kWrong,  // this byte fits no sequence: the bytes collected are dropped
  };
  Step Add(uint8_t byte, Sequence* sequence);
  // Bytes of a packet begun and not yet whole.
  int Pending() const { return count_; }
  void Drop() { count_ = 0; }

 private:
  uint8_t bytes_[12] = {};
  int count_ = 0;
};

// The sequence's name as the catalogue names it: "wake", "speed 4 (57600)",
// "count?", "select 3", "picture data?".
void SequenceName(const Sequence& s, char* out, size_t size);
// The name of a register the program reads ("count", "picture size",
// "status (0x10)").
const char* RegisterName(uint8_t reg);

}  // namespace trace
