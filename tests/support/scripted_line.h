// A line for tests: records what the UART sends and delivers characters the
// test scripts at given machine times.
#pragma once

#include <deque>
#include <vector>

#include "host/line.h"

namespace testing_support {

class ScriptedLine : public platform::Line {
 public:
  struct Shared {
    std::vector<platform::WireChar> sent;
    std::deque<platform::WireChar> toSend;  // in time order
    uint32_t receiverBaud = 0;
  };

  explicit ScriptedLine(Shared* shared) : s_(shared) {}

  void Transmit(const platform::WireChar& c) override { s_->sent.push_back(c); }
  void ReceiverSettings(uint32_t baud, uint8_t) override { s_->receiverBaud = baud; }
  platform::Nanos NextEvent() const override {
    return s_->toSend.empty() ? platform::kNever : s_->toSend.front().endNs;
  }
  void Advance(platform::Nanos now, std::vector<platform::WireChar>& arrivals) override {
    while (!s_->toSend.empty() && s_->toSend.front().endNs <= now) {
      arrivals.push_back(s_->toSend.front());
      s_->toSend.pop_front();
    }
  }

 private:
  Shared* s_;
};

// Queues bytes to arrive back to back at baud, the first one complete at `at`.
inline void QueueBytes(ScriptedLine::Shared* s, platform::Nanos at, uint32_t baud,
                       const std::vector<uint8_t>& bytes, bool framingError = false) {
  const platform::Nanos step = platform::CharacterTime(baud, 0x03);
  for (uint8_t b : bytes) {
    platform::WireChar c;
    c.value = b;
    c.endNs = at;
    c.baud = baud;
    c.format = 0x03;
    c.framingError = framingError;
    s->toSend.push_back(c);
    at += step;
  }
}

}  // namespace testing_support
