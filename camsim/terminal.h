// The camsim tool's end of the line: a pseudo-terminal's master, or a
// serial device the tool has to itself, run raw at the camera's speeds.
#pragma once

#include <termios.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/result.h"
#include "wire/line.h"

namespace camsim {

class Terminal {
 public:
  Terminal() = default;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  // A device is put back as it was found, once what was queued has gone out.
  ~Terminal();

  // Opens a pty pair, its slave side raw at the camera's power-on speed,
  // and then waits for a program to open the slave.
  host::Result<> OpenPty();
  // Opens the serial device at path, locked and in exclusive mode, raw at
  // the camera's power-on speed.
  host::Result<> OpenDevice(const std::string& path);

  int fd() const { return fd_; }
  // A descriptor that becomes readable when someone opens the pty's slave
  // side, or -1 where the host has none.
  int opens() const { return opens_; }
  const std::string& path() const { return path_; }
  bool device() const { return device_; }
  bool connected() const { return connected_; }
  // Why the line cannot go on (a device that went away), or nullptr.
  const char* failure() const { return failure_.empty() ? nullptr : failure_.c_str(); }

  // The speeds the line runs at now: what a byte from the program was sent
  // at, and what the program receives at. On a pty pair the master reports
  // the slave's settings; a device runs at what camsim set it to.
  void Speeds(uint32_t* sent, uint32_t* received) const;

  // Reads what has arrived into *bytes. Notices a program that closed the
  // pty's slave side or opened it again, and a device that went away.
  void Read(std::vector<uint8_t>* bytes);

  // Writes a byte the camera sent, once it is due; received is the speed
  // the program's end receives at. False when the line cannot take more
  // now (wait for POLLOUT).
  bool Write(const wire::WireChar& c, uint32_t received);

  // The device's speed follows the camera's own speed changes (those that
  // come with no byte to send: the end of a speed switch, a power-down).
  void Follow(uint32_t cameraSpeed);

 private:
  void Disconnected() { connected_ = false; }
  bool SetDeviceSpeed(uint32_t baud);

  int fd_ = -1;
  int opens_ = -1;  // see OpenPty
  std::string path_;
  bool device_ = false;
  bool connected_ = true;
  struct termios saved_ {};     // a device's own settings, put back at the end
  uint32_t deviceBaud_ = 0;     // what the device is set to
  std::string failure_;
};

}  // namespace camsim
