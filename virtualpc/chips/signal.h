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
  [[gnu::always_inline]] void Drive(bool level) {
    if (level == level_) return;
    level_ = level;
    handler_(board_, level);
  }
  bool Level() const { return level_; }

 private:
  static void Unwired(void*, bool) {}

  bool level_ = false;
  Handler handler_ = Unwired;
  void* board_ = nullptr;
};

}  // namespace virtualpc
