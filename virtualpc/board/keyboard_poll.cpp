#include "virtualpc/board/keyboard_poll.h"

#include "host/host.h"

namespace virtualpc {

int KeyboardPoll::Look(Nanos now) {
  if (!fromStdin_) return source_.Peek(now);
  const Nanos host = host::HostMonotonicNs();
  if (!ready_ && host < lookAtHost_) {
    lookAt_ = now + kReadInterval;
    return -1;
  }
  const int key = source_.Peek(now);
  // A key seen stays peeked until taken, and is seen again without a
  // system call.
  ready_ = key >= 0;
  LookedAt(now, host);
  return key;
}

}  // namespace virtualpc
