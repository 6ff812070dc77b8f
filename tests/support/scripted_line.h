// A line for tests: records what the UART sends and delivers characters the
// test scripts at given machine times.
#pragma once

#include <deque>
#include <vector>

#include "wire/line.h"

namespace testing_support {

class ScriptedLine : public wire::Line {
 public:
  struct Shared {
    std::vector<wire::WireChar> sent;
    std::deque<wire::WireChar> toSend;  // in time order
    uint32_t receiverBaud = 0;
  };

  explicit ScriptedLine(Shared* shared) : s_(shared) {}

  void Transmit(const wire::WireChar& c) override { s_->sent.push_back(c); }
  void ReceiverSettings(uint32_t baud, uint8_t) override { s_->receiverBaud = baud; }
  wire::Nanos NextEvent() const override {
    return s_->toSend.empty() ? wire::kNever : s_->toSend.front().endNs;
  }
  void Advance(wire::Nanos now, std::vector<wire::WireChar>& arrivals) override {
    while (!s_->toSend.empty() && s_->toSend.front().endNs <= now) {
      arrivals.push_back(s_->toSend.front());
      s_->toSend.pop_front();
    }
  }

 private:
  Shared* s_;
};

// Queues bytes to arrive back to back at baud, the first one complete at `at`.
inline void QueueBytes(ScriptedLine::Shared* s, wire::Nanos at, uint32_t baud,
                       const std::vector<uint8_t>& bytes, bool framingError = false) {
  const wire::Nanos step = wire::CharacterTime(baud, 0x03);
  for (uint8_t b : bytes) {
    wire::WireChar c;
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
