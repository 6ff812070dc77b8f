#include "host/keyboard_source.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "host/signals.h"

namespace host {
namespace {

// The terminal as the program found it, and whether it is in the
// keyboard's mode now (applied: how). The handler of SIGTSTP reads them:
// the program's own thread holds SIGTSTP and SIGCONT back while it
// changes them.
struct termios g_savedTerminal;
struct termios g_appliedTerminal;
volatile sig_atomic_t g_terminalChanged = 0;
// SIGCONT came: the job was stopped and has been continued.
volatile sig_atomic_t g_continued = 0;
// The program's process group, which nobody can change once it runs.
volatile sig_atomic_t g_ownGroup = 0;

// Whether the program may use its terminal on the standard input: a job in
// the background must neither change the terminal's settings nor read
// from it, as the shell and the job in the foreground are using it. A
// terminal that is not the program's controlling one knows no jobs.
// Safe in a signal handler.
bool InForeground() {
  const int saved = errno;
  const pid_t group = tcgetpgrp(STDIN_FILENO);
  const bool foreground = group < 0 ? errno == ENOTTY : group == (g_ownGroup ? g_ownGroup : getpgrp());
  errno = saved;
  return foreground;
}

// The terminal back as it was found, if the program changed it and may
// touch it. Safe in a signal handler.
void PutTerminalBack() {
  if (g_terminalChanged && InForeground()) tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
  g_terminalChanged = 0;
}

// Holds SIGTSTP and SIGCONT back for as long as it lives.
class JobSignalsHeld {
 public:
  JobSignalsHeld() {
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGTSTP);
    sigaddset(&both, SIGCONT);
    pthread_sigmask(SIG_BLOCK, &both, &old_);
  }
  ~JobSignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  JobSignalsHeld(const JobSignalsHeld&) = delete;
  JobSignalsHeld& operator=(const JobSignalsHeld&) = delete;

 private:
  sigset_t old_;
};

// SIGTSTP (kill -TSTP; Ctrl-Z is a key while the terminal is the
// keyboard): the terminal as it was found, then the stop a SIGTSTP makes,
// then this handler again once the job is continued.
void OnStop(int) {
  const int saved = errno;
  PutTerminalBack();
  struct sigaction stop, mine;
  memset(&stop, 0, sizeof stop);
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTSTP, &stop, &mine);
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  pthread_sigmask(SIG_UNBLOCK, &tstp, nullptr);
  raise(SIGTSTP);
  sigaction(SIGTSTP, &mine, nullptr);
  errno = saved;
}

void OnContinue(int) { g_continued = 1; }

bool SameSettings(const struct termios& a, const struct termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b) &&
         memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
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

Result<std::vector<std::pair<Nanos, uint8_t>>> KeyboardSource::ParseScript(const std::string& text) {
  std::vector<std::pair<Nanos, uint8_t>> keys;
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
    if (!ok) return Refusal("PICPULL_KEYS: cannot read '" + item + "' (expected TIME:KEY, e.g. 500ms:^Z)");
    keys.emplace_back(t, key);
    pos = end + 1;
  }
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return keys;
}

void KeyboardSource::UseScript(std::vector<std::pair<Nanos, uint8_t>> keys) {
  kind_ = Kind::kScript;
  script_ = std::move(keys);
  next_ = 0;
}

bool KeyboardSource::UseStdin() {
  if (!isatty(STDIN_FILENO)) {
    kind_ = Kind::kNone;
    return false;
  }
  kind_ = Kind::kStdin;
  g_ownGroup = getpgrp();
  // Neither ends anything: what they interrupt goes on.
  CatchUnlessIgnored(SIGTSTP, OnStop, SA_RESTART);
  CatchUnlessIgnored(SIGCONT, OnContinue, SA_RESTART);
  return true;
}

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
  if (g_continued) {
    g_continued = 0;
    TakeTerminalBack();
  }
  // Keys are read, and the terminal set up for them, only while the
  // program's job is in the foreground: started in the background, it
  // runs without a keyboard until brought to the foreground. Sent back to
  // the background, it leaves the terminal to the shell, which puts its own
  // settings back when it takes the terminal over.
  background_ = !InForeground();
  if (background_) {
    g_terminalChanged = 0;
    return -1;
  }
  if (!g_terminalChanged) SetUpTerminal();
  struct pollfd p = {STDIN_FILENO, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return -1;
  unsigned char c;
  // A read returns 0 when no key is waiting.
  if (read(STDIN_FILENO, &c, 1) != 1) return -1;
  peeked_ = c;
  return peeked_;
}

void KeyboardSource::KeyboardMode(struct termios* t, cc_t minimum) {
  t->c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  t->c_cc[VSUSP] = _POSIX_VDISABLE;
#ifdef VDSUSP
  t->c_cc[VDSUSP] = _POSIX_VDISABLE;
#endif
  t->c_cc[VMIN] = minimum;
  t->c_cc[VTIME] = 0;
}

void KeyboardSource::SetUpTerminal() {
  const JobSignalsHeld held;
  struct termios t;
  if (!InForeground() || tcgetattr(STDIN_FILENO, &t) != 0) return;
  g_savedTerminal = t;
  KeyboardMode(&t, 0);
  if (tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) return;
  // What the terminal took of it, to be recognised after a stop.
  if (tcgetattr(STDIN_FILENO, &g_appliedTerminal) != 0) g_appliedTerminal = t;
  g_terminalChanged = 1;
}

void KeyboardSource::TakeTerminalBack() {
  const JobSignalsHeld held;
  struct termios now;
  if (!g_terminalChanged || !InForeground() || tcgetattr(STDIN_FILENO, &now) != 0 ||
      SameSettings(now, g_appliedTerminal))
    return;
  // The shell's settings now, which are the ones to leave at the end.
  g_terminalChanged = 0;
  SetUpTerminal();
}

void KeyboardSource::Take() {
  if (kind_ == Kind::kScript && next_ < script_.size()) ++next_;
  peeked_ = -1;
}

Nanos KeyboardSource::NextKeyTime() const {
  if (kind_ == Kind::kScript && next_ < script_.size()) return script_[next_].first;
  return wire::kNever;
}

bool KeyboardSource::Continued() { return g_continued != 0; }

int KeyboardSource::WaitHandle() const {
  return (kind_ == Kind::kStdin && !background_ && peeked_ < 0) ? STDIN_FILENO : -1;
}

void KeyboardSource::RestoreTerminal() {
  // A job that has been sent to the background has no settings of its own
  // left on the terminal to undo.
  const JobSignalsHeld held;
  PutTerminalBack();
}

}  // namespace host
