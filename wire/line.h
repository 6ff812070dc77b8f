// What is plugged into the first serial port of the virtual PC: it takes
// each character the UART transmits and hands back those that reach it, one
// by one (Advance) or a run at a time (TakeRuns). Times are machine time in
// nanoseconds since the machine started (docs/architecture.md, "The virtual
// PC's parts").
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <vector>

namespace wire {

using Nanos = int64_t;
inline constexpr Nanos kNever = std::numeric_limits<Nanos>::max();

// One character on the wire.
struct WireChar {
  uint8_t value = 0;
  Nanos endNs = 0;        // when the receiver has the whole character
  uint32_t baud = 0;      // the speed it travelled at
  uint8_t format = 0x03;  // the sender's LCR bits 0-5: length, stop bits, parity
  bool framingError = false;  // set when the receiver could not frame it
};

// The speed of a run received at whatever the UART is set to when each of
// its characters reaches it: a host device's, which has framed them itself.
inline constexpr uint32_t kReceiverSettings = 0;

// Characters sent back to back at one speed and format, none with a
// framing error: character i (from 0) is bytes[i] and ends at
// firstEnd + i * interval.
struct WireRun {
  std::vector<uint8_t> bytes;
  Nanos firstEnd = 0;
  Nanos interval = 0;  // one character time at baud and format
  uint32_t baud = 0;   // or kReceiverSettings, with format then unused
  uint8_t format = 0x03;

  Nanos EndOf(size_t i) const { return firstEnd + static_cast<Nanos>(i) * interval; }
  WireChar At(size_t i) const {
    WireChar c;
    c.value = bytes[i];
    c.endNs = EndOf(i);
    c.baud = baud;
    c.format = format;
    return c;
  }
};

// Time one character occupies the line: start bit, data bits, parity and
// stop bits at the given speed, as LCR bits 0-5 describe the format.
Nanos CharacterTime(uint32_t baud, uint8_t format);

// A character sent at one speed or format and received at another comes out
// as garbage with a framing error, as on a real UART.
WireChar Garble(const WireChar& c);

class Line {
 public:
  virtual ~Line() = default;

  // The UART started sending a character; it ends at c.endNs.
  virtual void Transmit(const WireChar& c) = 0;

  // The UART's modem control outputs changed.
  virtual void ModemControl(bool dtr, bool rts) { (void)dtr; (void)rts; }

  // The UART was reprogrammed: what it now receives at.
  virtual void ReceiverSettings(uint32_t baud, uint8_t format) { (void)baud; (void)format; }

  // Earliest machine time at which Advance has something to do, runs
  // handed over left out; the board asks again after each call to the line.
  virtual Nanos NextEvent() const = 0;

  // Runs everything due up to now and appends the characters that have
  // reached the UART by then, in time order.
  virtual void Advance(Nanos now, std::vector<WireChar>& arrivals) = 0;

  // Appends the runs the line has committed to send, in time order, each
  // after whatever Advance handed over before; their characters may end
  // after now. A run handed over cannot be taken back: a line that stops
  // (Failure) ends it. The default hands nothing over.
  virtual void TakeRuns(std::deque<WireRun>& runs) { (void)runs; }

  // A host file descriptor the real clock may wait on for input, or -1.
  virtual int WaitHandle() const { return -1; }

  // A fatal condition of the line (a device that went away), or nullptr.
  virtual const char* Failure() const { return nullptr; }
};

}  // namespace wire
