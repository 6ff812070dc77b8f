// What the host serial device's files share: serial_device.cpp opens a
// device, serial_transfer.cpp is its transfer path, and serial_restore.cpp
// keeps the settings it had to put them back on every way out.
#pragma once

#include <termios.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>

#include "host/serial_device.h"

namespace host {

// The settings saved at open, for RestoreSerialDevices. Fixed slots, filled
// before the descriptor is published, so that restoring allocates nothing
// and is safe in a signal handler.
struct SavedSettings {
  volatile sig_atomic_t fd = -1;
  struct termios original {};
  // QuietSerialDevices has emptied the line: the settings go back without
  // waiting for output, and nothing that comes after is kept.
  volatile sig_atomic_t quieted = 0;
};
inline constexpr int kMaxSerialDevices = 4;
extern SavedSettings g_savedSerial[kMaxSerialDevices];

// Puts a device's own settings back: after QuietSerialDevices at once,
// since nothing is left to go out.
void PutBack(const SavedSettings& s, int fd);

// Sets the termios speed and the character format for the UART's baud rate
// (115200 / divisor) and LCR bits 0-5. A rate the host has no setting for
// gets the nearest one it has. Also used by the tests, which cannot see the
// character size and parity through a pty (the pty driver forces 8 bits
// without parity).
void SetHostLineSettings(struct termios* t, uint32_t baud, uint8_t format);

// The device open on fd, set to raw, its own settings saved in slot: the
// line it is for the UART. It puts them back and closes fd when it goes.
std::unique_ptr<SerialDevice> MakeTermiosDevice(std::string path, int fd, int slot, const struct termios& raw);

}  // namespace host
