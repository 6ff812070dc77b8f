// What the tests of the serial line driver on the virtual PC share: a
// machine with a scripted line, and the writes the driver made to the UART.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/bios.h"
#include "serial/port.h"
#include "serial/stream.h"
#include "tests/support/scripted_line.h"
#include "virtualpc/machine.h"

namespace serial_test {

using virtualpc::BusAccess;
using wire::Nanos;
using testing_support::QueueBytes;
using testing_support::ScriptedLine;

inline constexpr Nanos kMs = 1'000'000;
inline constexpr Nanos kTick = 54'925'493;  // one BIOS tick, rounded up

class SerialTest : public ::testing::Test {
 protected:
  void Start(uint16_t base = 0x3F8, uint32_t startTicks = virtualpc::kDefaultStartTicks,
             std::string keys = "") {
    virtualpc::MachineOptions o;
    o.com1Base = base;
    o.line = std::make_unique<ScriptedLine>(&line_);
    o.logBus = true;
    o.startTicks = startTicks;
    o.keys = std::move(keys);
    virtualpc::StartMachine(std::move(o));
    LineLeftovers = Leftovers::kNone;  // as a fresh process finds it
  }
  void SetUp() override { Start(); }
  void TearDown() override {
    ShutdownPort();
    virtualpc::FailAllocations(0, 0);
  }

  // The writes to the UART and the 8259 mask, in order.
  std::vector<std::pair<uint16_t, uint8_t>> Writes() const {
    std::vector<std::pair<uint16_t, uint8_t>> w;
    for (const BusAccess& a : virtualpc::BusLog())
      if (a.write && a.port != 0x20) w.emplace_back(a.port, a.value);
    return w;
  }

  ScriptedLine::Shared line_;
};

}  // namespace serial_test
