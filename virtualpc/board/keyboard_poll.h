// The keyboard as the board looks at it: a key script, or the terminal on
// the standard input, which is read at most every kReadInterval (of machine
// time and of host time both) while no key comes.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "host/keyboard_source.h"
#include "wire/line.h"

namespace virtualpc {

using wire::Nanos;

class KeyboardPoll {
 public:
  static constexpr Nanos kReadInterval = 10'000'000;

  void UseScript(std::vector<std::pair<Nanos, uint8_t>> keys) { source_.UseScript(std::move(keys)); }
  void UseStdin() { fromStdin_ = source_.UseStdin(); }

  // The next key at machine time now, or -1. Between looks at the terminal
  // the answer is known inline.
  int Peek(Nanos now) {
    if (fromStdin_ && !ready_ && now < lookAt_) return -1;
    return Look(now);
  }
  void Take() {
    source_.Take();
    ready_ = true;  // another may be queued behind it
  }
  // A wait found the terminal ready: it is read at the next look.
  void NoteReady() { ready_ = true; }
  // A wait watched the terminal up to the host's time host and found no
  // key: that counts as a look made then, at machine time now.
  void NoteNotReady(Nanos now, Nanos host) {
    if (!fromStdin_ || ready_ || host::KeyboardSource::Continued()) return;
    LookedAt(now, host);
  }

  void CountCheck() { ++checks_; }
  uint64_t Checks() const { return checks_; }
  int WaitHandle() const { return source_.WaitHandle(); }
  Nanos NextKeyTime() const { return source_.NextKeyTime(); }

 private:
  [[gnu::noinline]] int Look(Nanos now);
  // The terminal was looked at, at machine time now and host time host:
  // the next look comes kReadInterval after both.
  void LookedAt(Nanos now, Nanos host) {
    lookAt_ = now + kReadInterval;
    lookAtHost_ = host + kReadInterval;
  }

  host::KeyboardSource source_;
  bool fromStdin_ = false;
  bool ready_ = false;     // a key may be there: look at once
  Nanos lookAt_ = 0;       // otherwise the next look, in machine time
  Nanos lookAtHost_ = 0;   // and in host time
  uint64_t checks_ = 0;    // keyboard status services asked
};

}  // namespace virtualpc
