// The bare PC's keyboard, typed through the QEMU monitor's sendkey: a
// Ctrl-C at pcrun, the keys of PICPULL_KEYS, or else the standard input,
// whose terminal is put into keyboard mode (no echo, Ctrl-Z a key).
#pragma once

#include <poll.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wire/line.h"

namespace pcrun {

class Keyboard {
 public:
  Keyboard() = default;
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;
  ~Keyboard() { RestoreTerminal(); }

  // Where the monitor listens, and the keys' source: script is PICPULL_KEYS
  // (null or empty: the standard input). False with *error.
  bool Configure(const std::string& monitor, const char* script, std::string* error);

  // The kernel has started: scripted times count from now (monotonic ns).
  void Start(wire::Nanos now);

  // What to wait on (the standard input, the monitor's replies), and for
  // how long at most before the next scripted key: -1 for ever.
  void Watch(std::vector<struct pollfd>* fds);
  int TimeoutMs(wire::Nanos now) const;
  // After the wait: reads what came on the watched descriptors and types
  // what is due.
  void Serve(const std::vector<struct pollfd>& fds, wire::Nanos now);

  // Types one key (character code) on the bare PC's keyboard.
  void Type(uint8_t key);

  void RestoreTerminal();

 private:
  std::string monitorPath_;
  int monitor_ = -1;
  bool fromStdin_ = false;
  bool stdinOpen_ = false;
  bool terminalChanged_ = false;
  bool started_ = false;
  wire::Nanos startedAt_ = 0;
  std::vector<std::pair<wire::Nanos, uint8_t>> script_;
  size_t next_ = 0;
};

}  // namespace pcrun
