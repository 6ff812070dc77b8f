// The host's end of the bare PC's channel when it runs over the PC's COM2
// (barepc/channel_format.h): a serial device cabled to a real PC, or a
// pseudo-terminal that QEMU's COM2 writes to.
#pragma once

#include <termios.h>

#include <string>

namespace pcrun {

// A serial device opened for the channel: exclusive, raw, 8N1 at the
// channel's speed, no flow control, what was waiting in it dropped. Its
// settings are put back by Close.
class SerialChannel {
 public:
  SerialChannel() = default;
  SerialChannel(const SerialChannel&) = delete;
  SerialChannel& operator=(const SerialChannel&) = delete;
  ~SerialChannel() { Close(); }

  // False with a message for the user in *error.
  bool Open(const std::string& path, std::string* error);
  void Close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  struct termios saved_ = {};
};

// A pseudo-terminal for QEMU's COM2: the master, which the channel is read
// from, and the slave's path, which QEMU opens. The slave is held open here
// too, so that the master does not end while QEMU has not yet opened it
// or has closed it.
class ChannelPty {
 public:
  ChannelPty() = default;
  ChannelPty(const ChannelPty&) = delete;
  ChannelPty& operator=(const ChannelPty&) = delete;
  ~ChannelPty();

  bool Open(std::string* error);
  int master() const { return master_; }
  const std::string& path() const { return path_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

}  // namespace pcrun
