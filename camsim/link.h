// The camera's end of the serial line: the characters heard from the
// program and not yet taken in, the characters sent and not yet handed to
// the program, and the speed the link runs at, which changes only once the
// answer that agreed to a change is out. What it sends goes out back to
// back, kept as runs of characters at one speed (wire::WireRun): each
// character's time follows from its place in the run.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "wire/line.h"

namespace camsim {

inline constexpr uint8_t kFormat8N1 = 0x03;  // the only line format the camera speaks
inline constexpr uint32_t kPowerOnSpeed = 19200;

class Link {
 public:
  // The speed receiver and transmitter run at now.
  uint32_t Speed() const { return speed_; }

  // A character from the program, queued by the time its stop bit ends.
  void Hear(const wire::WireChar& c);
  // When the next character heard ends (kNever: none is waiting).
  wire::Nanos NextHeard() const { return incoming_.empty() ? wire::kNever : incoming_.front().endNs; }
  // Takes in the character that ends first.
  wire::WireChar TakeHeard();

  // Queues bytes to go out back to back, the first no earlier than readyAt,
  // each at the speed in force when it starts.
  void Send(std::vector<uint8_t> bytes, wire::Nanos readyAt);
  // When the transmitter has sent all it was given.
  wire::Nanos SendFreeAt() const { return sendFreeAt_; }
  // When the next character sent has arrived (kNever: none is on its way).
  wire::Nanos NextDelivery() const {
    return outgoing_.empty() ? wire::kNever : outgoing_.front().EndOf(delivered_);
  }
  // Hands the program every character sent that has arrived by now. (In
  // the header: a caller that takes characters one by one asks for
  // arrivals far more often than there are any.)
  void Deliver(wire::Nanos now, std::vector<wire::WireChar>& arrivals) {
    while (!outgoing_.empty() && outgoing_.front().EndOf(delivered_) <= now) {
      arrivals.push_back(outgoing_.front().At(delivered_));
      if (++delivered_ == outgoing_.front().bytes.size()) {
        outgoing_.pop_front();
        delivered_ = 0;
      }
    }
  }
  // Hands over everything sent and not yet delivered, whole runs at a
  // time, the first without what Deliver already took of it.
  void TakeSent(std::deque<wire::WireRun>& runs);
  // Forgets everything sent and not yet arrived.
  void DropSent() {
    outgoing_.clear();
    delivered_ = 0;
  }

  // The link moves to speed `to` at time `at`.
  void SwitchSpeed(wire::Nanos at, uint32_t to) { switches_.emplace_back(at, to); }
  // When the next switch is due (kNever: none is).
  wire::Nanos NextSwitch() const { return switches_.empty() ? wire::kNever : switches_.front().first; }
  void ApplyNextSwitch();

  // Back at the power-on speed at time at, with no switch pending and
  // nothing more going out: what had not begun to leave by then is not
  // sent.
  void Reset(wire::Nanos at);
  bool AtPowerOnSpeed() const { return speed_ == kPowerOnSpeed && switches_.empty(); }
  // When anything last passed either way.
  wire::Nanos LastTraffic() const { return std::max(lastHeardAt_, sendFreeAt_); }

 private:
  uint32_t SpeedAt(wire::Nanos t) const;
  // The earliest pending switch after t (kNever: none).
  wire::Nanos SwitchAfter(wire::Nanos t) const;

  uint32_t speed_ = kPowerOnSpeed;
  std::deque<std::pair<wire::Nanos, uint32_t>> switches_;  // (when, new speed), once the answer is out
  std::deque<wire::WireChar> incoming_;  // characters from the program not taken in yet, by endNs
  std::deque<wire::WireRun> outgoing_;  // what the camera sends, not yet handed over, in order
  size_t delivered_ = 0;                    // characters of the first run Deliver has handed over
  wire::Nanos sendFreeAt_ = 0;
  wire::Nanos lastHeardAt_ = 0;  // endNs of the last character taken in
};

}  // namespace camsim
