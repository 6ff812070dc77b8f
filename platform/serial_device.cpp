/*
 * Every open fails with a message in *error, so there are never device settings to restore.
 */
#include "platform/serial_device.h"

namespace platform {

std::unique_ptr<Line> OpenSerialDevice(const std::string& path, std::string* error) {
  *error = "picpull: cannot open serial device " + path + ": host serial devices are not supported in this build";
  return nullptr;
}

void RestoreSerialDevices() {}

}  // namespace platform
