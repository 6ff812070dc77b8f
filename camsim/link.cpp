#include "camsim/link.h"

#include <algorithm>

namespace camsim {

using platform::Nanos;
using platform::WireChar;

void Link::Hear(const WireChar& c) {
  incoming_.insert(std::upper_bound(incoming_.begin(), incoming_.end(), c,
                                    [](const WireChar& a, const WireChar& b) { return a.endNs < b.endNs; }),
                   c);
}

WireChar Link::TakeHeard() {
  const WireChar c = incoming_.front();
  incoming_.pop_front();
  lastHeardAt_ = c.endNs;
  return c;
}

uint32_t Link::SpeedAt(Nanos t) const {
  uint32_t s = speed_;
  for (const auto& [when, to] : switches_)
    if (when <= t) s = to;
  return s;
}

void Link::Send(const std::vector<uint8_t>& bytes, Nanos readyAt) {
  for (uint8_t b : bytes) {
    const Nanos start = std::max(readyAt, sendFreeAt_);
    WireChar c;
    c.value = b;
    c.baud = SpeedAt(start);
    c.format = kFormat8N1;
    c.endNs = start + platform::CharacterTime(c.baud, kFormat8N1);
    outgoing_.push_back(c);
    sendFreeAt_ = c.endNs;
  }
}

void Link::ApplyNextSwitch() {
  speed_ = switches_.front().second;
  switches_.pop_front();
}

void Link::Reset(Nanos at) {
  speed_ = kPowerOnSpeed;
  switches_.clear();
  // A packet is queued whole; the character already on the wire ends, the
  // rest stays unsent. Left queued, it would go on at the old speed, and
  // every answer of the reset camera would wait behind it.
  while (!outgoing_.empty()) {
    const WireChar& c = outgoing_.back();
    if (c.endNs - platform::CharacterTime(c.baud, c.format) < at) break;
    outgoing_.pop_back();
  }
  sendFreeAt_ = outgoing_.empty() ? std::min(sendFreeAt_, at) : outgoing_.back().endNs;
}

}  // namespace camsim
