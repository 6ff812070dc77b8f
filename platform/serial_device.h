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

}  // namespace platform
