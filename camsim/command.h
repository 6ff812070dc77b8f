// The command packet the camera is taking in: gathered byte by byte from
// its lead-in, ended by the length its head announces, and decoded into
// the request it makes once it is whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/result.h"
#include "wire/line.h"

namespace camsim {

// A whole command packet the camera knows how to answer.
struct Request {
  uint8_t code = 0;    // kRequestSet, kRequestReadRegister or kRequestReadObject
  uint8_t number = 0;  // the register or object
  uint32_t value = 0;  // what a set request sets
  std::string what;    // "read of register 0x0c", for the log
};

class IncomingCommand {
 public:
  // Whether a packet is being taken in: from its lead-in until it is whole
  // or rejected.
  bool Receiving() const { return !bytes_.empty(); }
  // Its bytes so far, for the log.
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

  // A lead-in begins a packet.
  void Start(uint8_t leadIn, wire::Nanos at);

  enum class Step { kMore, kWhole };
  // Takes the packet's next byte: kWhole when the packet is. Fails when
  // its head cannot be trusted to say where it ends.
  host::Result<Step> Take(const wire::WireChar& c, wire::Nanos at);

  // When silence ends an incomplete packet (only while Receiving).
  wire::Nanos Deadline() const { return lastAt_ + kTimeout; }

  // The request the whole packet makes. Fails when the packet is damaged,
  // or asks what the camera does not know.
  host::Result<Request> Decode() const;

  void Clear() { bytes_.clear(); }

 private:
  static constexpr wire::Nanos kTimeout = 500'000'000;  // silence that ends an incomplete packet

  std::vector<uint8_t> bytes_;  // empty outside a packet
  int flawAt_ = -1;             // index of the first byte with a framing error
  wire::Nanos lastAt_ = 0;  // when the last byte came in
};

}  // namespace camsim
