/*
 * Turns characters into sendkey commands on the QEMU monitor's socket. Configure picks one source,
 * a timed script or the standard input, and nothing is taken from either until Start. Each round
 * of the caller's loop then uses Watch and TimeoutMs to wait and Serve to type what came or fell
 * due. Type can also be called directly, and connects to the monitor when there is no connection.
 */
#include "pcrun/keys.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/keyboard_source.h"

namespace pcrun {

namespace {

// Holds the settings to put back; meaningful only while terminalChanged_ is set.
struct termios savedTerminal;

// The monitor's name of the key that gives this character, or "".
std::string KeyName(uint8_t c) {
  if (c == '\r' || c == '\n') return "ret";
  if (c == '\t') return "tab";
  if (c == '\b' || c == 0x7F) return "backspace";
  if (c == 0x1B) return "esc";
  if (c == ' ') return "spc";
  // Return, tab and backspace also lie in this range, so they are tested above. Code 3 gives
  // ctrl-c.
  if (c >= 1 && c <= 26) return std::string("ctrl-") + static_cast<char>('a' + c - 1);
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return std::string(1, static_cast<char>(c));
  if (c >= 'A' && c <= 'Z') return std::string("shift-") + static_cast<char>(c - 'A' + 'a');
  switch (c) {
    case '-': return "minus";
    case '=': return "equal";
    case '.': return "dot";
    case ',': return "comma";
    case '/': return "slash";
    default: return "";
  }
}

}  // namespace

bool Keyboard::Configure(const std::string& monitor, const char* script, std::string* error) {
  monitorPath_ = monitor;
  if (script && *script) {
    host::Result<std::vector<std::pair<wire::Nanos, uint8_t>>> keys = host::KeyboardSource::ParseScript(script);
    if (!keys) {
      *error = keys.Reason();
      return false;
    }
    script_ = std::move(keys).Value();
    return true;
  }
  fromStdin_ = true;
  stdinOpen_ = true;
  // A pipe or a file has no terminal mode to change and is read as it is.
  if (!isatty(0)) return true;
  // A job in the background must leave the terminal alone: touching it
  // would stop the job.
  if (tcgetpgrp(0) != getpgrp()) {
    stdinOpen_ = false;
    return true;
  }
  if (tcgetattr(0, &savedTerminal) == 0) {
    struct termios t = savedTerminal;
    host::KeyboardSource::KeyboardMode(&t, 1);
    if (tcsetattr(0, TCSANOW, &t) == 0) terminalChanged_ = true;
  }
  return true;
}

void Keyboard::RestoreTerminal() {
  if (terminalChanged_) tcsetattr(0, TCSANOW, &savedTerminal);
  terminalChanged_ = false;
}

void Keyboard::Start(wire::Nanos now) {
  started_ = true;
  startedAt_ = now;
}

void Keyboard::Watch(std::vector<struct pollfd>* fds) {
  // Before Start the standard input is not polled, so early keys wait there unread.
  if (fromStdin_ && stdinOpen_ && started_) fds->push_back({0, POLLIN, 0});
  if (monitor_ >= 0) fds->push_back({monitor_, POLLIN, 0});
}

int Keyboard::TimeoutMs(wire::Nanos now) const {
  if (!started_ || next_ >= script_.size()) return -1;
  const wire::Nanos due = startedAt_ + script_[next_].first;
  // Rounds up, so that the wait does not end before the key is due: 1.5 ms left gives 2, where
  // rounding down would give 1.
  return due <= now ? 0 : static_cast<int>((due - now + 999'999) / 1'000'000);
}

void Keyboard::Serve(const std::vector<struct pollfd>& fds, wire::Nanos now) {
  for (const struct pollfd& p : fds) {
    if (!p.revents) continue;
    uint8_t buf[256];
    const ssize_t n = read(p.fd, buf, sizeof buf);
    if (p.fd == 0) {
      // At the end of input Watch must drop the descriptor, or poll would report it again at once,
      // for ever.
      if (n <= 0 && !(n < 0 && errno == EINTR)) stdinOpen_ = false;
      for (ssize_t i = 0; i < n; ++i) Type(buf[i]);
    } else if (n <= 0 && !(n < 0 && errno == EINTR)) {
      // The monitor went away: QEMU is ending.
      close(monitor_);
      monitor_ = -1;
    }
    // The monitor's replies are only its echo and prompt.
  }
  while (started_ && next_ < script_.size() && startedAt_ + script_[next_].first <= now) Type(script_[next_++].second);
}

void Keyboard::Type(uint8_t key) {
  const std::string name = KeyName(key);
  if (name.empty()) return;
  // Connects at the first key, and again after Serve has closed the connection.
  if (monitor_ < 0) {
    monitor_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", monitorPath_.c_str());
    if (monitor_ >= 0 && connect(monitor_, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
      close(monitor_);
      monitor_ = -1;
    }
    // Without a monitor the key is dropped, not queued.
    if (monitor_ < 0) return;
  }
  const std::string command = "sendkey " + name + "\n";
  const char* p = command.data();
  size_t left = command.size();
  while (left > 0) {
    const ssize_t w = write(monitor_, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace pcrun
