// A host serial device (a USB-serial adapter, a built-in port, a pty) as the
// line of the virtual PC's first serial port.
#pragma once

#include <memory>
#include <string>

#include "platform/line.h"

namespace platform {

// Opens path exclusively and raw. On failure returns nullptr and a message
// for the user in *error: which device, why, and what to do about it.
std::unique_ptr<Line> OpenSerialDevice(const std::string& path, std::string* error);

// Puts every opened device's own settings back (on every way out).
void RestoreSerialDevices();

// For the machine on the real clock, on a line that OpenSerialDevice made:
// when the last character read from the device so far reaches the UART,
// kNever when none is waiting; and that the next read of the device is one
// the machine slept waiting for, made at machine time readAt, so that what
// it brings is placed to end there.
Nanos LastHeldArrival(const Line& device);
void PlaceNextRead(Line& device, Nanos readAt);

}  // namespace platform
