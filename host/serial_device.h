// A host serial device (a USB-serial adapter, a built-in port, a pty) as the
// line of the virtual PC's first serial port.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "host/result.h"
#include "wire/line.h"

namespace host {

using wire::Line;
using wire::Nanos;

class SerialDevice : public Line {
 public:
  // For the real clock, which paces the reads. What is read is handed over
  // as runs (TakeRuns), received at the UART's own settings.
  //
  // The next read of the device is one the machine slept waiting for, made
  // at machine time readAt: what it brings is placed to end there.
  virtual void PlaceNextRead(Nanos readAt) = 0;
  // The next run of the line reads the device even while characters read
  // before wait for their time: the machine has left it to collect a
  // stream, and what came follows on from them.
  virtual void ReadNext() = 0;
  // How many characters have been read from the device so far.
  virtual uint64_t CharactersRead() const = 0;
  // Sets the device to the UART's settings as they are now, if it is not
  // yet. The driver reprograms the UART in a run of register writes (LCR
  // cleared, the divisor latch loaded, LCR set); the device takes only
  // where the run ends, in one call, when the line is next used: before a
  // character goes out (Transmit does it) and before the machine waits.
  virtual void ApplySettings() = 0;
};

// Opens path exclusively and raw. A failure's reason is the message for
// the user: which device, why, and what to do about it.
Result<std::unique_ptr<SerialDevice>> OpenSerialDevice(const std::string& path);

// Why the character device numbered rdev, named path, is no camera's line,
// or "" when it may be one: a virtual console (/dev/tty0, /dev/ttyN) or
// the system console (/dev/console), as HostConsoleOf tells them.
std::string ConsoleDevice(const std::string& path, dev_t rdev);

// Puts every opened device's own settings back (on every way out).
void RestoreSerialDevices();

// For a run that did not come to its end, before the settings go back:
// stops the camera sending with a break (a NUL at 1200 baud, longer than a
// character at any speed the camera runs at), reads away what it had on
// its way until the line has been quiet for 30 ms (2 s at most), and
// empties both queues, so that nothing comes in to be echoed once the
// device has its own settings again. True when a break went out. Safe in a
// signal handler.
bool QuietSerialDevices();
inline constexpr uint32_t kBreakBaud = 1200;

}  // namespace host
