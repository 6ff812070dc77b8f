#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <ctime>

#include "host/host.h"
#include "host/serial_device.h"
#include "virtualpc/board/board.h"
#include "virtualpc/clocks/clock.h"

namespace virtualpc {

namespace {

// The longest a pause leaves a host device to collect a stream, or unread.
constexpr Nanos kPauseCollectLimit = 35'000'000;
// How long a wait for an interrupt leaves it to collect a stream: less than
// the program's own pauses, and at most kStreamCollectCharacters.
constexpr Nanos kStreamCollect = 16'000'000;
constexpr Nanos kStreamCollectCharacters = 256;
// How far the clock may stay behind the host while the program waits for
// an interrupt.
constexpr Nanos kDeliveryLag = 2'000'000;

}  // namespace

RealClock::RealClock() : start_(host::HostMonotonicNs()) {
  // Every Delay is a timed wait: lateness from the host's timer slack
  // would add up on the protocol's timeline.
  host::AskForExactTimers();
}

uint32_t RealClock::StartTicks() const {
  time_t t = time(nullptr);
  struct tm lt;
  localtime_r(&t, &lt);
  const int64_t seconds = lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec;
  return static_cast<uint32_t>(seconds * kPitHz / kTickDivisor);
}

Nanos RealClock::HostNow() const { return host::HostMonotonicNs() - start_; }

void RealClock::Service(Board& board, Nanos cost) {
  // Inside a handler that catches up with input slept through, the machine
  // moves by each call's cost alone, without reading the host's clock.
  if (board.InHandler() && read_ == Read::kWhenDue && board.Now() + cost <= hostSeen_) {
    MoveTo(board, board.Now() + cost);
    return;
  }
  Nanos host = HostNow() - behind_;
  hostSeen_ = host;
  if (read_ != Read::kWhenDue) ReadAfterWait(board, host);
  MoveTo(board, board.InHandler() ? std::min(host, board.Now() + cost) : host);
}

void RealClock::MoveTo(Board& board, Nanos target) {
  const bool readNotDue = device_ && read_ == Read::kWhenDue && target - readAt_ < kHostReadInterval;
  if (!readNotDue || !board.SkipTo(target)) board.AdvanceTo(target);
}

void RealClock::ReadAfterWait(Board& board, Nanos& host) {
  const Read read = read_;
  if (read == Read::kWoken && behind_ != 0) {
    // Input that came just now is placed where the host's time is.
    behind_ = 0;
    host = hostSeen_ = HostNow();
  }
  // Read before the clock moves on, so that what came while the machine
  // slept is placed where it came off the wire and taken in order.
  if (read == Read::kWoken && device_) device_->PlaceNextRead(host);
  if (Collects(read) && device_) device_->ReadNext();
  const uint64_t before = device_ ? device_->CharactersRead() : 0;
  board.RunDevices();
  const bool readNothing = device_ && device_->CharactersRead() == before;
  if (read == Read::kPauseCollect || read == Read::kInterruptCollect) streamDry_ = readNothing;
  // The program is let go at the last character collected, the clock
  // behind the host by the difference until it next waits; also when this
  // read found nothing but characters read before came due meanwhile.
  if (CatchesUp(read) && device_) {
    const Nanos last = board.HeldRunsEnd();
    if (last != kNever && last < host && (!readNothing || last > board.Now())) {
      behind_ += host - std::max(last, board.Now());
      host = hostSeen_ = HostNow() - behind_;
    }
  }
  read_ = Read::kWhenDue;
  board.TakeInterrupts();
}

void RealClock::Rejoin(Nanos keep, bool stopAtTick) {
  behind_ = std::min(behind_, keep);
  if (device_) read_ = stopAtTick ? Read::kInterruptRejoin : Read::kPauseRejoin;
}

bool RealClock::WaitOver(Board& board, Nanos deadline, bool stopAtTick, const WaitStart& start) const {
  if (board.Now() >= deadline) return true;
  return stopAtTick && (board.InterruptsTaken() != start.interrupts || board.Ticks() != start.ticks);
}

Nanos RealClock::CollectUntil(Board& board, Nanos deadline, bool stopAtTick, uint64_t receivedBefore) const {
  if (!device_ || streamDry_) return kNever;
  const Nanos now = board.Now();
  if (!stopAtTick) {
    // A pause collects while a stream comes in, up to its deadline.
    const bool stream = board.CharactersReceived() != receivedBefore || board.HeldRunsEnd() != kNever;
    return stream ? std::min(now + kPauseCollectLimit, deadline) : kNever;
  }
  if (board.CharactersReceived() == 0) return kNever;
  const Nanos until =
      lastReceivedAt_ + std::min(kStreamCollect, kStreamCollectCharacters * board.UartCharacterTime());
  return until > now ? until : kNever;
}

RealClock::WaitPlan RealClock::PlanWait(Board& board, Nanos deadline, bool stopAtTick,
                                       uint64_t receivedBefore) const {
  // When to wake, on the clock; a pause's deadline is on the host's time.
  Nanos wake = stopAtTick ? deadline : kNever;
  const Nanos collectUntil = CollectUntil(board, deadline, stopAtTick, receivedBefore);
  const bool collect = collectUntil != kNever;
  Listen listen = collect ? Listen::kCollect : Listen::kWatch;
  // A short pause is not woken by input: it reads at its end what came.
  if (!collect && !stopAtTick && device_ && deadline - board.Now() <= kPauseCollectLimit) listen = Listen::kShortPause;
  if (collect) {
    // The tick does not end a collect: the program sees it when the
    // collect ends, within kStreamCollect of a character.
    wake = std::min(wake, collectUntil);
  } else {
    if (stopAtTick) wake = std::min(wake, board.NextTickTime());
    // What the device holds wakes the host once all of it has come due.
    wake = std::min(wake, device_ ? board.HeldRunsEnd() : board.LineNextEvent());
  }
  return {std::min(wake, board.UartNextEvent()), listen};
}

RealClock::Woke RealClock::WaitInHost(Board& board, const WaitPlan& plan, Nanos deadline, bool stopAtTick) {
  // The program's signals are let in only inside the wait: one that comes
  // after this look ends the wait at once.
  sigset_t waitMask;
  pthread_sigmask(SIG_BLOCK, &host::CaughtSignals(), &waitMask);
  if (host::g_sigint || host::g_terminate) {
    pthread_sigmask(SIG_SETMASK, &waitMask, nullptr);
    return Woke::kSignal;
  }
  struct pollfd fds[2];
  int n = 0;
  int lineSlot = -1;
  const int lineHandle = board.LineWaitHandle();
  if (plan.listen == Listen::kWatch && lineHandle >= 0) {
    lineSlot = n;
    fds[n++] = {lineHandle, POLLIN, 0};
  }
  const int keys = board.KeyboardWaitHandle();
  if (stopAtTick && keys >= 0) fds[n++] = {keys, POLLIN, 0};
  const Nanos host = HostNow();
  Nanos span = plan.wake == kNever ? kNever : plan.wake - (host - behind_);
  if (!stopAtTick) span = std::min(span, deadline - host);
  span = std::max<Nanos>(0, span);
  struct timespec ts = {static_cast<time_t>(span / kNanosPerSecond), static_cast<long>(span % kNanosPerSecond)};
  const int woken = host::HostWait(fds, n, &ts, &waitMask);
  pthread_sigmask(SIG_SETMASK, &waitMask, nullptr);
  if ((lineSlot >= 0 && fds[lineSlot].revents) || plan.listen == Listen::kShortPause) {
    read_ = Read::kWoken;
  } else if (plan.listen == Listen::kCollect) {
    read_ = stopAtTick ? Read::kInterruptCollect : Read::kPauseCollect;
  }
  const bool watchedKeys = stopAtTick && n > 0 && fds[n - 1].fd == keys;
  const bool key = watchedKeys && (fds[n - 1].revents & POLLIN);
  // A wait that watched the keyboard to its end is a look at it.
  if (watchedKeys && !key && woken >= 0) board.NoteNoKeyBy(host::HostMonotonicNs());
  return key ? Woke::kKey : Woke::kOther;
}

void RealClock::WaitUntil(Board& board, Nanos deadline, bool stopAtTick) {
  // What the device collected since a catch-up is read first, at the
  // clock's time, so that it follows on from what came before it.
  if (behind_ > kDeliveryLag) Rejoin(kDeliveryLag, stopAtTick);
  // What the device receives meanwhile comes at the UART's settings as the
  // driver left them.
  if (device_) device_->ApplySettings();
  const WaitStart start{board.InterruptsTaken(), board.CharactersReceived(), board.Ticks()};
  for (;;) {
    board.Service(0);
    if (WaitOver(board, deadline, stopAtTick, start)) return;
    if (!stopAtTick && behind_ != 0 && HostNow() >= deadline) {
      Rejoin(0, false);
      continue;
    }
    if (behind_ > kDeliveryLag) {
      // Caught up with no interrupt to show for it.
      Rejoin(kDeliveryLag, stopAtTick);
      continue;
    }
    switch (WaitInHost(board, PlanWait(board, deadline, stopAtTick, start.received), deadline, stopAtTick)) {
      case Woke::kSignal:
        return;
      case Woke::kKey:
        board.NoteKeyReady();
        board.Service(0);
        return;
      case Woke::kOther:
        break;
    }
  }
}

}  // namespace virtualpc
