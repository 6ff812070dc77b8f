#include "platform/keyboard_source.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace platform {
namespace {

struct termios g_savedTerminal;
bool g_terminalChanged = false;

// Whether the program may use its terminal on the standard input: a job in
// the background must neither change the terminal's settings nor read
// from it, as the shell and the job in the foreground are using it. A
// terminal that is not the program's controlling one knows no jobs.
bool InForeground() {
  const pid_t group = tcgetpgrp(STDIN_FILENO);
  if (group < 0) return errno == ENOTTY;
  return group == getpgrp();
}

bool ParseTime(const std::string& s, Nanos* out) {
  size_t i = 0;
  int64_t n = 0;
  if (s.empty()) return false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    n = n * 10 + (s[i] - '0');
    if (n > 1'000'000'000'000LL) return false;
    ++i;
  }
  if (i == 0) return false;
  const std::string unit = s.substr(i);
  if (unit == "us") *out = n * 1000;
  else if (unit == "ms" || unit.empty()) *out = n * 1'000'000;
  else if (unit == "s") *out = n * 1'000'000'000;
  else return false;
  return true;
}

}  // namespace

bool KeyboardSource::ParseScript(const std::string& text, std::vector<std::pair<Nanos, uint8_t>>* keys,
                                 std::string* error) {
  keys->clear();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(pos, end - pos);
    const size_t colon = item.find(':');
    Nanos t = 0;
    uint8_t key = 0;
    bool ok = colon != std::string::npos && ParseTime(item.substr(0, colon), &t);
    if (ok) {
      const std::string k = item.substr(colon + 1);
      if (k.size() == 2 && k[0] == '^') key = static_cast<uint8_t>(k[1] & 0x1F);
      else if (k.size() == 1) key = static_cast<uint8_t>(k[0]);
      else ok = false;
    }
    if (!ok) {
      *error = "PICPULL_KEYS: cannot read '" + item + "' (expected TIME:KEY, e.g. 500ms:^Z)";
      return false;
    }
    keys->emplace_back(t, key);
    pos = end + 1;
  }
  std::stable_sort(keys->begin(), keys->end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return true;
}

void KeyboardSource::UseScript(std::vector<std::pair<Nanos, uint8_t>> keys) {
  kind_ = Kind::kScript;
  script_ = std::move(keys);
  next_ = 0;
}

void KeyboardSource::UseStdin() { kind_ = Kind::kStdin; }

int KeyboardSource::Peek(Nanos now) {
  switch (kind_) {
    case Kind::kNone:
      return -1;
    case Kind::kScript:
      if (next_ < script_.size() && script_[next_].first <= now) return script_[next_].second;
      return -1;
    case Kind::kStdin:
      break;
  }
  if (peeked_ >= 0) return peeked_;
  if (eof_) return -1;
  if (!inputKnown_) {
    inputKnown_ = true;
    terminal_ = isatty(STDIN_FILENO);
  }
  if (terminal_) {
    // Keys are read, and the terminal set up for them, only while the
    // program's job is in the foreground: started in the background, it
    // runs without a keyboard until brought to the foreground. Sent back
    // to the background, it leaves the terminal to the shell, which puts
    // its own settings back when it takes the terminal over.
    background_ = !InForeground();
    if (background_) {
      g_terminalChanged = false;
      return -1;
    }
    if (!g_terminalChanged) SetUpTerminal();
  }
  struct pollfd p = {STDIN_FILENO, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return -1;
  unsigned char c;
  const ssize_t n = read(STDIN_FILENO, &c, 1);
  if (n == 1) {
    peeked_ = c;
    return peeked_;
  }
  if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    // End of file, or an input that went away: no more keys. A terminal
    // read returns 0 when no key is waiting, so only a pipe or file ends.
    if (!terminal_) eof_ = true;
  }
  return -1;
}

void KeyboardSource::SetUpTerminal() {
  struct termios t;
  if (tcgetattr(STDIN_FILENO, &t) != 0) return;
  g_savedTerminal = t;
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  t.c_cc[VSUSP] = _POSIX_VDISABLE;
#ifdef VDSUSP
  t.c_cc[VDSUSP] = _POSIX_VDISABLE;
#endif
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0) g_terminalChanged = true;
}

void KeyboardSource::Take() {
  if (kind_ == Kind::kScript && next_ < script_.size()) ++next_;
  peeked_ = -1;
}

Nanos KeyboardSource::NextKeyTime() const {
  if (kind_ == Kind::kScript && next_ < script_.size()) return script_[next_].first;
  return kNever;
}

int KeyboardSource::WaitHandle() const {
  return (kind_ == Kind::kStdin && !eof_ && !background_ && peeked_ < 0) ? STDIN_FILENO : -1;
}

void KeyboardSource::RestoreTerminal() {
  // A job that has been sent to the background has no settings of its own
  // left on the terminal to undo.
  if (g_terminalChanged && InForeground()) {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
    g_terminalChanged = false;
  }
}

}  // namespace platform
