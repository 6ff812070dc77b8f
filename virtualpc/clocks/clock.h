// The clocks of the virtual PC: the board calls its clock to move machine
// time on (Service) and to wait (WaitUntil). The virtual clock moves by the
// costs of platform calls and jumps through waits to the next event; the
// real clock follows the host's and decides when a host device is read.
#pragma once

#include <cstdint>

#include "platform/bios.h"
#include "virtualpc/clocks/bios_ticks.h"
#include "virtualpc/fast_paths/catch_up_span.h"
#include "wire/line.h"

namespace host {
class SerialDevice;
}  // namespace host

namespace virtualpc {

using wire::Nanos;

class Board;

class Clock {
 public:
  virtual ~Clock() = default;
  // The BIOS tick count when the machine starts.
  virtual uint32_t StartTicks() const = 0;
  // Moves the board on by a platform call of the given cost, running what
  // comes due and taking interrupts on the way.
  virtual void Service(Board& board, Nanos cost) = 0;
  // Waits, with interrupts being taken, until deadline; with stopAtTick
  // also returns at the next timer tick or when anything happened.
  virtual void WaitUntil(Board& board, Nanos deadline, bool stopAtTick) = 0;
};

class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(uint32_t startTicks) : startTicks_(startTicks) {}
  uint32_t StartTicks() const override { return startTicks_; }
  void Service(Board& board, Nanos cost) override;
  void WaitUntil(Board& board, Nanos deadline, bool stopAtTick) override;

 private:
  uint32_t startTicks_;
};

class RealClock final : public Clock {
 public:
  RealClock();
  // The BIOS's tick count follows the host's time of day.
  uint32_t StartTicks() const override;
  void Service(Board& board, Nanos cost) override;
  void WaitUntil(Board& board, Nanos deadline, bool stopAtTick) override;

  // The host serial device on the line, whose reads this clock paces;
  // nullptr for none.
  void PaceDevice(host::SerialDevice* device) { device_ = device; }

  // Whether the board should ask the line for input now. A host device is
  // read once the line asks (readWhen: all it handed over has come due),
  // when a wait has ended for it, and otherwise at most every
  // kHostReadInterval; any other line whenever the board runs.
  bool ReadDue(Nanos now, Nanos readWhen) {
    if (device_ && now < readWhen && read_ == Read::kWhenDue && now - readAt_ < kHostReadInterval) return false;
    read_ = Read::kWhenDue;
    readAt_ = now;
    return true;
  }
  // Until when (exclusive) a call inside an interrupt handler only moves
  // the clock by its cost, as far as this clock is concerned.
  Nanos HandlerQuietUntil() const {
    return CatchUpSpan::Until(device_ != nullptr, read_ == Read::kWhenDue, hostSeen_, readAt_ + kHostReadInterval);
  }
  // The line has just handed the UART what it had.
  void Received(Nanos now) {
    lastReceivedAt_ = now;
    streamDry_ = false;
  }

 private:
  // How long a host device may go unread while the program runs without
  // waiting.
  static constexpr Nanos kHostReadInterval = 1'000'000;

  // What the next Service reads from the device before the clock moves on:
  // set where a wait ends (EndWait, Rejoin), back to kWhenDue once read.
  enum class Read : uint8_t {
    kWhenDue,            // no wait has ended for it: read when ReadDue says
    kWoken,              // its input ended the wait: placed to end at the host's time
    kPauseCollect,       // a pause left it to collect: follows on from what came before
    kInterruptCollect,   // the same for a wait for an interrupt, which then catches up
    kPauseRejoin,        // what came since a catch-up, at the clock's time
    kInterruptRejoin,    // the same, then catching up again
  };
  static bool Collects(Read r) { return r != Read::kWhenDue && r != Read::kWoken; }
  static bool CatchesUp(Read r) { return r == Read::kInterruptCollect || r == Read::kInterruptRejoin; }

  // What a wait does with the device: leaves it to collect a stream, reads
  // it only at the end of a short pause, or waits on its descriptor.
  enum class Listen : uint8_t { kCollect, kShortPause, kWatch };
  struct WaitPlan {
    Nanos wake;  // on the clock
    Listen listen;
  };
  // What a wait for an interrupt counts from.
  struct WaitStart {
    uint64_t interrupts;
    uint64_t received;
    uint32_t ticks;
  };
  enum class Woke : uint8_t { kOther, kSignal, kKey };

  Nanos HostNow() const;
  // Moves the board to target, without running the line when ReadDue
  // would not ask it.
  void MoveTo(Board& board, Nanos target);
  // Reads the device as read_ says, catching up where it says so.
  void ReadAfterWait(Board& board, Nanos& host);
  // Runs at most keep behind the host: the next Service reads the device at
  // the clock's time, then moves the clock on.
  void Rejoin(Nanos keep, bool stopAtTick);
  bool WaitOver(Board& board, Nanos deadline, bool stopAtTick, const WaitStart& start) const;
  Nanos CollectUntil(Board& board, Nanos deadline, bool stopAtTick, uint64_t receivedBefore) const;
  WaitPlan PlanWait(Board& board, Nanos deadline, bool stopAtTick, uint64_t receivedBefore) const;
  // Waits in the host as planned, and sets read_ for how the wait ended.
  Woke WaitInHost(Board& board, const WaitPlan& plan, Nanos deadline, bool stopAtTick);

  Nanos start_;  // the host's time when the machine started
  host::SerialDevice* device_ = nullptr;
  Read read_ = Read::kWhenDue;
  // The last collect found nothing more: the next wait watches the device.
  bool streamDry_ = false;
  // How far the clock runs behind the host after a catch-up: at most
  // kDeliveryLag while the program waits for an interrupt, 0 at its next
  // pause.
  Nanos behind_ = 0;
  Nanos readAt_ = 0;          // when the device was last run
  Nanos lastReceivedAt_ = 0;  // when the UART was last handed a character
  Nanos hostSeen_ = 0;        // the host's time when last read, in machine time
};

}  // namespace virtualpc
