// Where the virtual PC's keys come from: a script of keys at machine times,
// or the terminal on the standard input (put into no-echo, non-canonical
// mode with the suspend character off, so that Ctrl-Z arrives as the key
// 0x1A; Ctrl-C still raises SIGINT), while the program's job is in the
// terminal's foreground. A standard input that is no terminal is never
// read: it is the caller's (a script's list, a file), not a keyboard.
//
// A job stopped with SIGTSTP first puts the terminal back as it found it;
// continued in the foreground, it takes the terminal into keyboard mode
// again, also after SIGSTOP, whose stop it cannot see coming.
#pragma once

#include <termios.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/result.h"
#include "wire/line.h"

namespace host {

using wire::Nanos;

class KeyboardSource {
 public:
  // Makes t a keyboard's settings: no echo, not canonical, no suspend
  // character (Ctrl-Z arrives as a key), a read returning once minimum
  // characters are there.
  static void KeyboardMode(struct termios* t, cc_t minimum);
  // Parses "500ms:^Z,1s:a" (times in us, ms or s; ^X for control keys)
  // into the keys in time order.
  static Result<std::vector<std::pair<Nanos, uint8_t>>> ParseScript(const std::string& text);

  void UseScript(std::vector<std::pair<Nanos, uint8_t>> keys);
  // The terminal on the standard input, and the handling of SIGTSTP and
  // SIGCONT for it; false, and no keys at all, when the standard input is
  // no terminal.
  bool UseStdin();

  // The key waiting at time now, or -1; Take removes it.
  int Peek(Nanos now);
  void Take();
  // When the next scripted key comes, or kNever.
  Nanos NextKeyTime() const;
  // A descriptor to wait on for keys (the real clock), or -1.
  int WaitHandle() const;
  // The job has been continued since the terminal was last looked at: the
  // next look must not wait (it sets the terminal up again).
  static bool Continued();

  // Puts the terminal back as it was found.
  static void RestoreTerminal();

 private:
  enum class Kind { kNone, kScript, kStdin };
  Kind kind_ = Kind::kNone;
  std::vector<std::pair<Nanos, uint8_t>> script_;
  size_t next_ = 0;
  // Saves the terminal's settings and puts it into the keyboard's mode.
  static void SetUpTerminal();
  // After the job was continued: the terminal in keyboard mode again if the
  // shell put its own settings back meanwhile.
  static void TakeTerminalBack();

  int peeked_ = -1;      // a byte read from the terminal, not yet taken
  bool background_ = false;  // the terminal belongs to another job just now
};

}  // namespace host
