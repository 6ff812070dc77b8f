#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <ctime>

#include "virtualpc/board.h"
#include "virtualpc/clock.h"
#include "host/host.h"
#include "host/serial_device.h"

namespace platform {

namespace {

// The longest a host device is left to collect a stream while the program
// pauses: longer than the program's own pauses (20 ms), so that each is a
// single wait; at 115200 baud about 290 characters, a fraction of what a
// pty or an adapter buffers.
constexpr Nanos kPauseCollectLimit = 25'000'000;
// How long a host device is left to collect a stream while the program
// waits for an interrupt: shorter than the program's own pauses (20 ms
// after a reply or a packet), so that catching up on what was collected
// costs the protocol's timeline nothing (see RealClock::behind_); and at
// most kStreamCollectCharacters, far less than a pty or an adapter buffers.
constexpr Nanos kStreamCollect = 16'000'000;
constexpr Nanos kStreamCollectCharacters = 256;
// How far the clock may stay behind the host while the program waits for
// an interrupt: more than a pty or an adapter holds a character back (camsim
// hands the line what is due once a millisecond, an adapter a packet at a
// time). What comes in that late still lands ahead of the clock and is
// placed where it came off the wire, rather than pushed to when it was read
// and with it the rest of the stream.
constexpr Nanos kDeliveryLag = 2'000'000;

}  // namespace

RealClock::RealClock() : start_(HostMonotonicNs()) {
  // The host may let a timed wait run late by its timer slack, 50 us by
  // default. On the real clock every Delay is such a wait, one before each
  // byte the program sends, and the lateness would add up on the
  // protocol's timeline: ask for waits as exact as the host can make them.
  AskForExactTimers();
}

uint32_t RealClock::StartTicks() const {
  time_t t = time(nullptr);
  struct tm lt;
  localtime_r(&t, &lt);
  const int64_t seconds = lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec;
  return static_cast<uint32_t>(seconds * kPitHz / kTickDivisor);
}

Nanos RealClock::HostNow() const { return HostMonotonicNs() - start_; }

void RealClock::Service(Board& board, Nanos cost) {
  // A PC takes the UART's interrupt within microseconds of a character,
  // this machine only at platform calls. Inside a handler the machine moves
  // by the call's cost alone, so that no second character lands on an
  // unread one while the handler is still at work; the call that took the
  // interrupt catches up with the host, one character at a time. While the
  // clock is that far behind the host anyway, taking in what came while
  // the machine slept, the host's clock is not read again.
  if (board.InHandler() && !readable_ && board.Now() + cost <= hostSeen_) {
    board.AdvanceTo(board.Now() + cost);
    return;
  }
  Nanos host = HostNow() - behind_;
  hostSeen_ = host;
  if (readable_ && watched_ && behind_ != 0) {
    // The host woke for input that came just now: it is placed where the
    // host's time is, never earlier.
    behind_ = 0;
    host = hostSeen_ = HostNow();
  }
  if (readable_) {
    // A wait has just ended and the device is to be read: before the clock
    // moves on, so that what came while the machine slept can be placed
    // where it came off the wire and taken in order. Input it was waiting
    // for ends when it was read; input it left to collect follows on from
    // what came before.
    if (watched_ && device_) device_->PlaceNextRead(host);
    if (collecting_ && device_) device_->ReadNext();
    const uint64_t read = device_ ? device_->CharactersRead() : 0;
    board.RunDevices();
    const bool readNothing = device_ && device_->CharactersRead() == read;
    if (collecting_ && !rejoining_) collectedNothing_ = readNothing;
    // What was collected for a program waiting for an interrupt came in
    // over the span just slept, each character placed where it came off
    // the wire. The program is let go at the last of them, as if it had
    // been woken for each: until it next waits, the clock runs behind the
    // host by what it caught up. So the program's next pause (after a
    // packet, say) starts when the stream ended, not when the host looked,
    // and the look can come late without making the run any longer.
    // That holds too when this read found nothing new but characters read
    // before the wait came due during it (the device paces what it holds):
    // the stream ended with them, and the program is let go at the last.
    if (collecting_ && catchUp_ && device_) {
      const Nanos last = device_->LastHeldArrival();
      if (last != kNever && last < host && (!readNothing || last > board.Now())) {
        behind_ += host - std::max(last, board.Now());
        host = hostSeen_ = HostNow() - behind_;
      }
    }
    watched_ = false;
    collecting_ = false;
    rejoining_ = false;
    board.TakeInterrupts();
  }
  board.AdvanceTo(board.InHandler() ? std::min(host, board.Now() + cost) : host);
}

void RealClock::Rejoin(Nanos keep, bool stopAtTick) {
  behind_ = std::min(behind_, keep);
  if (!device_) return;
  readable_ = true;
  collecting_ = true;
  rejoining_ = true;
  catchUp_ = stopAtTick;
}

void RealClock::WaitUntil(Board& board, Nanos deadline, bool stopAtTick) {
  // A wait comes to within kDeliveryLag of the host's time, and a pause
  // ends on the host's time: its deadline, taken on a clock that may run
  // behind, comes that much sooner. What the device collected since the
  // catch-up is read first, at the clock's time, so that it follows on
  // from what came before it rather than from the host's time.
  const Nanos keep = kDeliveryLag;
  if (behind_ > keep) Rejoin(keep, stopAtTick);
  // What the device receives while the machine waits comes at the UART's
  // settings as the driver left them.
  if (device_) device_->ApplySettings();
  const uint64_t before = board.InterruptsTaken();
  const uint64_t receivedBefore = board.CharactersReceived();
  const uint32_t tickBefore = board.Ticks();
  for (;;) {
    board.Service(0);
    const Nanos now = board.Now();
    if (now >= deadline) return;
    if (stopAtTick && (board.InterruptsTaken() != before || board.Ticks() != tickBefore)) return;
    if (!stopAtTick && behind_ != 0 && HostNow() >= deadline) {
      Rejoin(0, false);
      continue;
    }
    if (behind_ > keep) {
      // Caught up with no interrupt to show for it: rejoin the host's
      // time before waiting in it.
      Rejoin(keep, stopAtTick);
      continue;
    }
    // When to wake, on the clock; a pause's deadline is on the host's time.
    Nanos wake = stopAtTick ? deadline : kNever;
    if (stopAtTick) wake = std::min(wake, board.NextTickTime());
    // A wakeup costs more host CPU than everything else the machine does
    // for a character, so a host device wakes the host neither for each
    // character nor for each burst of a stream:
    //  - what it has handed over is paced one character time apart; the
    //    host wakes once all of it has come due, and the machine then takes
    //    it in order, each character at its own time with its interrupt, as
    //    it would have on time;
    //  - while a stream comes in, the device is left to collect it for a
    //    while, then read; what it has is placed to follow on from what came
    //    before. A pause of the program's own (no stopAtTick) ends only at
    //    its deadline, and nothing the program could see changes before
    //    then: there the device collects until the deadline, or for
    //    kPauseCollectLimit at most, well before its buffer could fill. A
    //    program waiting for an interrupt is let go every kStreamCollect
    //    (or kStreamCollectCharacters), at the time the last character
    //    collected came (see behind_);
    //  - otherwise, and once collecting has found nothing more, the host
    //    waits on the device, so that a stream's beginning is seen at once.
    Nanos collectUntil = kNever;
    const Nanos held = device_ ? device_->LastHeldArrival() : kNever;
    if (device_ && !collectedNothing_) {
      if (!stopAtTick) {
        if (board.CharactersReceived() != receivedBefore || held != kNever)
          collectUntil = std::min(now + kPauseCollectLimit, deadline);
      } else if (board.CharactersReceived() != 0) {
        const Nanos until =
            lastReceivedAt_ + std::min(kStreamCollect, kStreamCollectCharacters * board.UartCharacterTime());
        if (until > now) collectUntil = until;
      }
    }
    const bool collect = collectUntil != kNever;
    if (collect) {
      wake = std::min(wake, collectUntil);
    } else {
      wake = std::min(wake, device_ ? held : board.LineNextEvent());
    }
    wake = std::min(wake, board.UartNextEvent());
    // The program's signals wait outside until HostWait lets them in: one that
    // comes after this look ends the wait instead of being seen a tick late.
    sigset_t waitMask;
    pthread_sigmask(SIG_BLOCK, &CaughtSignals(), &waitMask);
    if (g_sigint || g_terminate) {
      pthread_sigmask(SIG_SETMASK, &waitMask, nullptr);
      return;
    }
    struct pollfd fds[2];
    int n = 0;
    int lineSlot = -1;
    const int lineHandle = board.LineWaitHandle();
    if (!collect && lineHandle >= 0) {
      lineSlot = n;
      fds[n++] = {lineHandle, POLLIN, 0};
    }
    const int keys = board.KeyboardWaitHandle();
    if (stopAtTick && keys >= 0) fds[n++] = {keys, POLLIN, 0};
    const Nanos host = HostNow();
    Nanos span = wake == kNever ? kNever : wake - (host - behind_);
    if (!stopAtTick) span = std::min(span, deadline - host);
    span = std::max<Nanos>(0, span);
    struct timespec ts = {static_cast<time_t>(span / kNanosPerSecond), static_cast<long>(span % kNanosPerSecond)};
    HostWait(fds, n, &ts, &waitMask);
    pthread_sigmask(SIG_SETMASK, &waitMask, nullptr);
    if (lineSlot >= 0 && fds[lineSlot].revents) {
      readable_ = true;
      watched_ = true;
    } else if (collect) {
      readable_ = true;
      collecting_ = true;
      catchUp_ = stopAtTick;
    }
    if (stopAtTick && n > 0 && fds[n - 1].fd == keys && (fds[n - 1].revents & POLLIN)) {
      board.NoteKeyReady();
      board.Service(0);
      return;
    }
  }
}

}  // namespace platform
