// One line of the line trace (PICPULL_TRACE), as the virtual PC writes it
// and every reader takes it: a character on the wire,
//   "20001 > 00 19200"      microseconds, > sent or < received, the byte,
//   "3061 < 15 19200 FE"    the sender's baud, FE when it was not framed,
// or an event, whose second field is "=" and never a direction:
//   "20000 = line 19200 8N1"    the UART's speed and format from then on
//   "20000 = modem dtr=1 rts=1" its modem control outputs
//   "95000 = end exit 2"        the program's end: "exit N" or "signal N"
// An event word a reader does not know is an event all the same, so that
// older readers skip newer events (docs/trace.md has the whole format).
#pragma once

#include <cstdint>
#include <string_view>

namespace wire {

struct TraceRecord {
  enum class Kind : uint8_t { kSent, kReceived, kEvent };
  enum class Event : uint8_t {
    kNone,    // a character, not an event
    kLine,    // "line BAUD FORMAT": baud, and format as LCR bits 0-5
    kModem,   // "modem dtr=D rts=R": dtr, rts
    kExit,    // "end exit N": status
    kSignal,  // "end signal N": status holds the signal's number
    kOther,   // an event this reader does not know: text holds it
  };

  int64_t us = 0;
  Kind kind = Kind::kSent;
  uint8_t value = 0;          // a character's byte
  uint32_t baud = 0;          // a character's speed, or the line event's
  bool framingError = false;  // a character's " FE"
  Event event = Event::kNone;
  uint8_t format = 0;         // the line event's format: LCR bits 0-5
  bool dtr = false, rts = false;
  int32_t status = 0;
  std::string_view text;      // an event's words after "= "; points into the line
};

// Parses one line without its line end, to the letter (lowercase hex of two
// digits, one blank between fields, no blank at either end); false when it
// is not a trace line.
bool ParseTraceRecord(std::string_view line, TraceRecord* record);

// "8N1" for LCR bits 0-5 (data bits, parity N, O, E, M or S, stop bits;
// "5N1.5" for 5 data bits and two stop bits); format inverts it, false for
// anything else.
const char* FormatName(uint8_t format);
bool ParseFormatName(std::string_view name, uint8_t* format);

// The character a receiver at another speed or format frames as value, on
// a character sent at baud: Garble's inverse, for a camera that is to make
// a traced framing error arrive as it was traced.
uint8_t UngarbledValue(uint8_t value, uint32_t baud);

}  // namespace wire
