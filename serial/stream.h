// The byte stream the camera protocol talks through: paced writes, counted
// reads and the step pause.
#pragma once

#include <cstdint>

// Initial capacity of the internal read buffer.
inline constexpr int32_t kInternalBufferStart = 2560;

// Silence after which a read gives up: 36 BIOS ticks, about two seconds.
inline constexpr uint16_t kReceiveSilenceTicks = 36;

// Sends count bytes once the line has settled (SettleLine), each after the
// transmitter is free and a 2 ms pause; Ctrl-Z meanwhile closes the port
// and aborts. Returns count.
uint16_t WriteBytes(int16_t port, const uint8_t* bytes, uint16_t count);

// WriteBytes, reporting a short write on the standard error stream.
void SendBytes(int16_t port, const uint8_t* bytes, int32_t count);

// Reads count bytes into buffer: count, or how many came before
// kReceiveSilenceTicks of silence (LineLeftovers is then kLate).
uint16_t ReadBytes(int16_t port, uint8_t* buffer, uint16_t count);

// Reads count bytes into buffer as ReadBytes does, giving up after
// silenceTicks of silence instead; a read that gave up leaves
// LineLeftovers to the caller.
uint16_t ReadBytesWithin(int16_t port, uint8_t* buffer, uint16_t count, uint16_t silenceTicks);

// Reads count bytes into buffer, or into the port's internal buffer when
// buffer is null: the buffer once all came; null when they did not, or
// when there is no memory for the internal buffer.
uint8_t* ReadBlock(int16_t port, uint8_t* buffer, int32_t count);

// Reads *length bytes as ReadBlock does, leaving in *length how many came:
// the buffer, null only without memory for the internal one (*length then
// unchanged).
uint8_t* ReadWithTimeout(int16_t port, uint8_t* buffer, int32_t* length);

// Drops what the line brings until it has been quiet for quietTicks, for
// kReceiveSilenceTicks at most: the count dropped.
int32_t DiscardInput(int16_t port, uint16_t quietTicks);

// What the line may still bring that belongs to no exchange.
enum class Leftovers : uint8_t {
  kNone,   // every answer was taken whole
  kRest,   // the rest of an answer the protocol did not take whole
  kLate,   // the answer a read gave up on, which may still come
};
extern Leftovers LineLeftovers;

// Quiet that ends the rest of an answer (at least 55 ms), and the wait for
// an answer a read gave up on (about a second); docs/architecture.md says
// why.
inline constexpr uint16_t kRestQuietTicks = 2;
inline constexpr uint16_t kLateQuietTicks = 18;

// The camera may still be sending the rest of an answer not taken whole.
void NoteUnfinishedAnswer();

// Before an exchange that must start clean: with leftovers possible or
// bytes waiting, drops what comes until kLateQuietTicks (after kLate) or
// kRestQuietTicks of quiet; the count dropped.
int32_t SettleLine(int16_t port);

// Pauses n x 10 milliseconds.
void StepDelay(uint16_t n);
