// Interrupt-driven reception into a ring buffer, polled transmission, and
// the optional XON/XOFF flow control that couples the two.
#pragma once

#include <cstdint>

inline constexpr uint8_t XON = 0x11;
inline constexpr uint8_t XOFF = 0x13;

// The serial line's working state, one set for the one port. Indices and
// counters are 16-bit and free-running: they wrap at 65536, a multiple of
// every power-of-two ring size, so masking stays right across the wrap.
struct SerialLineState {
  uint8_t* ring;          // the receive ring, ringSize bytes
  uint16_t ringSize;      // a power of two
  uint16_t ringMask;      // ringSize - 1
  uint16_t nearlyFull;    // ringSize - 10
  uint16_t tail;          // next byte to take is at tail & ringMask
  uint16_t head;          // next byte is stored at head & ringMask
  uint16_t count;         // bytes held, 0 ... ringSize
  uint16_t lowWater;      // ringSize / 4: XON once the ring drains to here
  uint16_t highWater;     // ringSize / 4 * 3: XOFF once it fills to here
  uint16_t uartBase;      // I/O base of the UART
  uint16_t txTimeout;     // BIOS ticks PutByte waits for the transmitter
  uint16_t peerStopped;   // 1 after the peer sent XOFF, 0 after XON
  uint16_t localStopped;  // 1 while we have asked the peer to stop
  uint16_t flowControl;   // non-zero: XON/XOFF handling on
  uint8_t pendingXon;     // XON waiting to go out, or 0
  uint8_t pendingXoff;    // XOFF waiting to go out, or 0
};
extern SerialLineState LineState;

// BIOS timer ticks from start to now, across the midnight reset of the
// count, in the 16-bit arithmetic the driver uses throughout.
uint16_t TicksSince(uint32_t start, uint32_t now);

// The BIOS tick count now.
uint32_t ReadTickCount();

// The I/O base the BIOS lists for serial port `port` (0: the first); 0 when
// it lists none.
uint16_t ListedPortBase(int16_t port);

// Whether the UART at base can take a character (LSR: transmitter holding
// register empty).
bool TransmitterReady(uint16_t base);

// The UART's interrupt handler.
void ReceiveInterrupt();
// Takes one character from the UART into the ring (or acts on XON/XOFF).
void ReceiveChar();
// The oldest received byte 0-255, or -1 when the ring is empty. Never waits.
int16_t GetByte();
// Transmits the low 8 bits of byte: 0, or -1 when the transmitter stayed
// busy for txTimeout ticks or the peer has sent XOFF.
int16_t PutByte(int16_t byte);
