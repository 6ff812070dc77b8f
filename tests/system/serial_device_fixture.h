// What the tests of the host serial device share: a pty as the device, the
// line opened on it, and reading what the camera's side of it gets.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>

#include <memory>
#include <string>
#include <vector>

#include "host/serial_device.h"
#include "tests/support/terminal.h"

namespace serial_device_test {

using wire::kNever;
using wire::Line;
using wire::Nanos;
using wire::WireChar;
using wire::WireRun;
using testing_support::Pty;

inline bool WaitReadable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 5000) == 1;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  for (;;) {
    const size_t end = text.find('\n', pos);
    lines.push_back(text.substr(pos, end - pos));
    if (end == std::string::npos) return lines;
    pos = end + 1;
  }
}

class SerialDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(pty_.path.empty()) << "openpty failed"; }

  std::unique_ptr<host::SerialDevice> Open() {
    host::Result<std::unique_ptr<host::SerialDevice>> line = host::OpenSerialDevice(pty_.path);
    EXPECT_TRUE(line) << line.Reason();
    return line ? std::move(line).Value() : nullptr;
  }

  Pty pty_;
};

}  // namespace serial_device_test
