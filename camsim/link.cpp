#include "camsim/link.h"

#include <algorithm>

namespace camsim {

using wire::Nanos;
using wire::WireChar;
using wire::WireRun;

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

Nanos Link::SwitchAfter(Nanos t) const {
  Nanos next = wire::kNever;
  for (const auto& [when, to] : switches_)
    if (when > t && when < next) next = when;
  return next;
}

void Link::Send(std::vector<uint8_t> bytes, Nanos readyAt) {
  // One run per stretch at one speed: a switch that falls among the
  // characters changes the speed of those that start from then on.
  const size_t total = bytes.size();
  size_t from = 0;
  while (from < total) {
    WireRun run;
    const Nanos start = std::max(readyAt, sendFreeAt_);
    run.baud = SpeedAt(start);
    run.format = kFormat8N1;
    run.interval = wire::CharacterTime(run.baud, kFormat8N1);
    run.firstEnd = start + run.interval;
    size_t count = total - from;
    const Nanos change = SwitchAfter(start);
    if (change != wire::kNever) {
      // Character k starts at start + k * interval: those before the
      // switch keep this speed.
      const Nanos before = (change - start + run.interval - 1) / run.interval;
      if (static_cast<uint64_t>(before) < count) count = static_cast<size_t>(before);
    }
    if (count == total) {
      run.bytes = std::move(bytes);
    } else {
      run.bytes.assign(bytes.begin() + static_cast<ptrdiff_t>(from),
                       bytes.begin() + static_cast<ptrdiff_t>(from + count));
    }
    from += count;
    sendFreeAt_ = run.EndOf(run.bytes.size() - 1);
    outgoing_.push_back(std::move(run));
  }
}

void Link::TakeSent(std::deque<WireRun>& runs) {
  if (outgoing_.empty()) return;
  if (delivered_ > 0) {
    WireRun& first = outgoing_.front();
    first.firstEnd = first.EndOf(delivered_);
    first.bytes.erase(first.bytes.begin(), first.bytes.begin() + static_cast<ptrdiff_t>(delivered_));
    delivered_ = 0;
  }
  for (WireRun& run : outgoing_) runs.push_back(std::move(run));
  outgoing_.clear();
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
    WireRun& run = outgoing_.back();
    const size_t done = outgoing_.size() == 1 ? delivered_ : 0;
    size_t keep = done;
    while (keep < run.bytes.size() && run.EndOf(keep) - run.interval < at) ++keep;
    if (keep > done) {
      run.bytes.resize(keep);
      break;
    }
    outgoing_.pop_back();
    if (outgoing_.empty()) delivered_ = 0;
  }
  sendFreeAt_ = outgoing_.empty() ? std::min(sendFreeAt_, at) : outgoing_.back().EndOf(outgoing_.back().bytes.size() - 1);
}

}  // namespace camsim
