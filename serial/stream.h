// The byte stream the camera protocol talks through: paced writes, counted
// reads with an optional buffer of the driver's own, and the protocol's
// step pause.
#pragma once

#include <cstdint>

// Initial capacity of the internal read buffer.
inline constexpr int32_t kInternalBufferStart = 2560;

// How long a read waits for the next byte before it gives up and reports
// what it has: 36 BIOS ticks, about two seconds of silence.
inline constexpr uint16_t kReceiveSilenceTicks = 36;

// Sends count bytes, each after a wait for the transmitter (watching the
// keyboard: Ctrl-Z closes the port and aborts) and a 2 ms pause; after a
// read that gave up or an unfinished answer, once the line has settled
// (SettleLine). Returns count.
uint16_t WriteBytes(int16_t port, const uint8_t* bytes, uint16_t count);

// WriteBytes, reporting a short write on the standard error stream.
void SendBytes(int16_t port, const uint8_t* bytes, int32_t count);

// Reads count bytes into buffer. Returns how many arrived: count, or fewer
// when the line stayed silent for kReceiveSilenceTicks (the line then
// awaits a late answer: LineLeftovers).
uint16_t ReadBytes(int16_t port, uint8_t* buffer, uint16_t count);

// Reads count bytes into buffer, or into the port's internal buffer when
// buffer is null. Returns the buffer's address once all count bytes have
// arrived; null when they did not, or when the internal buffer cannot be
// provided.
uint8_t* ReadBlock(int16_t port, uint8_t* buffer, int32_t count);

// Reads *length bytes as ReadBlock does and leaves in *length how many
// arrived. Returns the buffer's address (null only when the internal buffer
// cannot be provided, *length then unchanged).
uint8_t* ReadWithTimeout(int16_t port, uint8_t* buffer, int32_t* length);

// Drops whatever the line brings until it has been quiet for quietTicks
// BIOS ticks, giving up after kReceiveSilenceTicks in all. Returns how many
// bytes it dropped.
int32_t DiscardInput(int16_t port, uint16_t quietTicks);

// What the line may still bring that belongs to no exchange.
enum class Leftovers : uint8_t {
  kNone,   // every answer was taken whole
  kRest,   // the rest of an answer the protocol did not take whole
  kLate,   // the answer a read gave up on, which may still come
};
extern Leftovers LineLeftovers;

// Quiet that ends the rest of an answer, whose characters follow each
// other closely: two BIOS ticks, at least 55 ms.
inline constexpr uint16_t kRestQuietTicks = 2;
// Quiet that ends the wait for an answer a read gave up on: 18 BIOS ticks,
// about a second (docs/architecture.md says why).
inline constexpr uint16_t kLateQuietTicks = 18;

// Records that the camera may still be sending the rest of an answer that
// was not taken whole (a bad checksum or length, a foreign reply head).
void NoteUnfinishedAnswer();

// Lets the line settle before an exchange that must start clean: after a
// read that gave up, an unfinished answer, or with bytes already waiting,
// drops what comes until the line has been quiet for kLateQuietTicks (after
// a read that gave up) or kRestQuietTicks. Does nothing on a settled line.
// Returns how many bytes it dropped.
int32_t SettleLine(int16_t port);

// Pauses n x 10 milliseconds.
void StepDelay(uint16_t n);
