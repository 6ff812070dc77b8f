// An output pin of a chip: the chip drives its level, and what the board
// wired to it hears each move, never a level that stayed where it was.
// Unwired, the pin drives nothing.
#pragma once

namespace virtualpc {

class OutputSignal {
 public:
  using Handler = void (*)(void* board, bool level);

  // Wires the pin once, where the board is built.
  void Wire(Handler handler, void* board) {
    handler_ = handler;
    board_ = board;
  }
  // Out of line where the level moves, which keeps the chips' register
  // accesses small enough to inline into their callers.
  [[gnu::always_inline]] void Drive(bool level) {
    if (level != level_) Move(level);
  }
  bool Level() const { return level_; }

 private:
  [[gnu::noinline]] void Move(bool level) {
    level_ = level;
    handler_(board_, level);
  }
  static void Unwired(void*, bool) {}

  bool level_ = false;
  Handler handler_ = Unwired;
  void* board_ = nullptr;
};

}  // namespace virtualpc
