// The CPU as the board sees it: the interrupt flag, its INTR input, the
// vector table, and the interrupt handlers it is running.
#pragma once

#include <cstdint>

#include "platform/cpu.h"

namespace virtualpc {

class Processor {
 public:
  bool InterruptFlag() const { return flag_; }
  void SetInterruptFlag(bool set) { flag_ = set; }
  // The level of INTR, which the 8259's INT drives.
  void SetIntr(bool level) { intr_ = level; }
  // An interrupt waits to be taken: INTR is up and the flag set.
  bool InterruptDue() const { return flag_ && intr_; }

  InterruptHandler Vector(uint8_t number) const { return vectors_[number]; }
  void SetVector(uint8_t number, InterruptHandler handler) { vectors_[number] = handler; }

  // The CPU takes the interrupt of vector: the flag is cleared for its
  // handler, which is returned (nullptr: none is set).
  InterruptHandler Take(uint8_t vector) {
    ++taken_;
    flag_ = false;
    return vectors_[vector];
  }
  void Run(InterruptHandler handler) {
    ++depth_;
    handler();
    --depth_;
  }
  // The handler's IRET.
  void Return() { flag_ = true; }

  bool InHandler() const { return depth_ > 0; }
  uint64_t InterruptsTaken() const { return taken_; }

 private:
  bool flag_ = true;
  bool intr_ = false;
  int depth_ = 0;       // interrupt handlers running now
  uint64_t taken_ = 0;  // interrupts taken
  InterruptHandler vectors_[256] = {};
};

}  // namespace virtualpc
