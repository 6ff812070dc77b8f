// Opening, configuring and closing the first serial port, whose UART the
// driver takes at the base the BIOS lists, with its IRQ and vector.
//
// Frozen: the program's interface keeps the names and shapes its callers
// rely on, here and in camera/ and app/: the LineOps table, the `port`
// parameter of every operation (there is one port, and most ignore it), and
// the operations' names (OpenPort, GetAPicture, ...).
#pragma once

#include <cstdint>

struct PortConfig {
  uint32_t baud;          // bits per second; the divisor is 115200 / baud
  uint16_t rxBufferSize;  // receive ring size in bytes, a power of two
  int16_t flowControl;    // non-zero: XON/XOFF flow control
  uint8_t lineControl;    // written to LCR: length, stop bits, parity
};

// 19200 baud, a 16384-byte ring, no flow control, 8N1.
extern const PortConfig DefaultPortConfig;

// The driver's operation table.
struct LineOpsTable {
  int16_t (*getByte)();             // next received byte 0-255, or -1 when none
  int16_t (*putByte)(int16_t byte); // 0 when sent, -1 when refused
  void (*close)();                  // shuts the port down
};
extern LineOpsTable LineOps;

// Results of ConfigurePort.
inline constexpr int16_t kNoRingMemory = -1;  // the ring buffer could not be allocated
inline constexpr int16_t kNoSerialPort = -2;  // the BIOS lists no first serial port

// Installs BreakHandler for Ctrl-C and opens the port with
// DefaultPortConfig: 0, or 1 after printing why it could not be opened.
int16_t OpenPort(int16_t port);

// Configures the first serial port, which may already be open: 0, or one of
// the failures above, which leave an open port exactly as it was.
int16_t ConfigurePort(const PortConfig* config);

// Loads the divisor latch for baud. A speed the UART cannot divide down to
// (0, or above 115200) leaves the divisor as it is.
void SetSpeed(uint32_t baud);

// Masks the interrupt, quiets the UART (DTR and RTS stay on), releases the
// ring and restores the interrupt vector found at open. Does nothing when
// the port is not open.
void ShutdownPort();

// LineOps.close.
void ClosePort(int16_t port);

// Ends the run on a failure it cannot go on from: the message (a printf
// format) on the standard error stream, the port closed, exit status 1.
[[noreturn]] void FailRun(int16_t port, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The Ctrl-C handler: closes the port and ends the program with status sig.
void BreakHandler(int sig);
