// The serial line driver on the virtual PC, configuring and closing the
// port as the hardware sees them, and looking the first port up.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/bios.h"
#include "platform/cpu.h"
#include "platform/process.h"
#include "serial/port.h"
#include "serial/receive.h"
#include "tests/driver/serial_fixture.h"
#include "virtualpc/machine.h"

namespace serial_test {
namespace {

// Runs the driver against a fresh simulated PC for each test and judges it by what reaches the
// hardware: the logged bus writes, the UART and 8259 registers, the interrupt vector and the text
// on stderr. The tests take the port through opening, speed changes, reconfiguration and closing,
// then through a failed allocation and a missing or unusable first port. The empty handler here is
// a marker: tests install it before opening, so finding it in the vector later proves the driver
// restored it or never replaced it.
void SentinelHandler() {}

TEST_F(SerialTest, FirstConfigurationProgramsTheUartInOrder) {
  const uint8_t maskBefore = virtualpc::InterruptController().Regs().imr;
  ASSERT_EQ(OpenPort(1), 0);
  // Order matters as much as the values. Bit 0x80 of the line control register (0x3FB) turns 0x3F8
  // and 0x3F9 into the divisor latch, so the divisor 115200 / 19200 = 6 must go between setting
  // and clearing it. Interrupt sources are enabled next, and the 8259 mask bit for IRQ 4 (0x10) is
  // cleared last.
  const std::vector<std::pair<uint16_t, uint8_t>> expected = {
      {0x3FC, 0x00}, {0x3FB, 0x00}, {0x3F9, 0x00}, {0x3FB, 0x80}, {0x3F9, 0x00}, {0x3F8, 0x06},
      {0x3FB, 0x00}, {0x3FB, 0x03}, {0x3F9, 0x01}, {0x3FC, 0x0B},
      {0x21, static_cast<uint8_t>(maskBefore & ~0x10)}};
  EXPECT_EQ(Writes(), expected);
  EXPECT_EQ(GetVector(0x0C), &ReceiveInterrupt);
  EXPECT_EQ(line_.receiverBaud, 19200u);
  EXPECT_TRUE(virtualpc::InterruptsEnabled());
}

TEST_F(SerialTest, PortAt2F8UsesIrq3) {
  // Replaces the machine SetUp started, so the mask has to be read after this call.
  Start(0x2F8);
  const uint8_t maskBefore = virtualpc::InterruptController().Regs().imr;
  ASSERT_EQ(OpenPort(1), 0);
  // IRQ 3 arrives on vector 8 + 3 = 0x0B, and its mask bit is 1 << 3 = 0x08.
  EXPECT_EQ(GetVector(0x0B), &ReceiveInterrupt);
  EXPECT_EQ(virtualpc::InterruptController().Regs().imr, maskBefore & ~0x08);
  EXPECT_EQ(Writes().front().first, 0x2FC);
}

TEST_F(SerialTest, DivisorForEachSpeed) {
  ASSERT_EQ(OpenPort(1), 0);
  for (auto [baud, dll] : std::vector<std::pair<uint32_t, uint8_t>>{{19200, 6}, {38400, 3}, {57600, 2}, {115200, 1}}) {
    virtualpc::ClearBusLog();
    SetSpeed(baud);
    // 0x83 is the 8N1 setting 0x03 with the divisor latch bit added; the last write removes that
    // bit and keeps the format. For 38400 the low byte is 115200 / 38400 = 3.
    const std::vector<std::pair<uint16_t, uint8_t>> expected = {
        {0x3FB, 0x83}, {0x3F9, 0x00}, {0x3F8, dll}, {0x3FB, 0x03}};
    EXPECT_EQ(Writes(), expected) << baud;
    EXPECT_EQ(virtualpc::Com1Uart().Baud(), baud);
  }
}

TEST_F(SerialTest, ShutdownRestoresThePortAfterTwoConfigurations) {
  SetVector(0x0C, SentinelHandler);
  const uint8_t maskBefore = virtualpc::InterruptController().Regs().imr;
  ASSERT_EQ(OpenPort(1), 0);
  const PortConfig fast = {115200, 0x4000, 0, 0x03};
  // The second configuration finds ReceiveInterrupt already in the vector. If it saved that as the
  // previous handler, closing would not bring the sentinel back.
  ASSERT_EQ(ConfigurePort(&fast), 0);
  EXPECT_EQ(virtualpc::Com1Uart().Baud(), 115200u);
  ClosePort(0);
  const auto& r = virtualpc::Com1Uart().Regs();
  // DTR and RTS stay raised (0x03), while OUT2 (0x08), which gates the UART's interrupt on a PC,
  // is dropped from the 0x0B set at opening.
  EXPECT_EQ(r.mcr, 0x03);
  EXPECT_EQ(r.lcr, 0x00);
  EXPECT_EQ(r.ier, 0x00);
  EXPECT_EQ(virtualpc::InterruptController().Regs().imr, maskBefore | 0x10);
  EXPECT_EQ(GetVector(0x0C), &SentinelHandler);

  virtualpc::ClearBusLog();
  ClosePort(0);  // a second close does nothing
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(GetVector(0x0C), &SentinelHandler);
}

TEST_F(SerialTest, NoMemoryForTheRingOnFirstConfigurationTouchesNothing) {
  SetVector(0x0C, SentinelHandler);
  virtualpc::FailAllocations(0, 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(OpenPort(1), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  const unsigned char yellow[] = {0x1B, 0x5B, 0x33, 0x33, 0x6D, 0x8E, 0xF3, 0x90, 0x4D, 0xCA, 0xDE, 0xAF,
                                  0xCC, 0xA7, 0x20, 0x82, 0xAA, 0x8A, 0x6C, 0x93, 0xBE, 0x82, 0xC5, 0x82,
                                  0xAB, 0x82, 0xDC, 0x82, 0xB9, 0x82, 0xF1, 0x2E, 0x1B, 0x5B, 0x6D, 0x0A};
  // The length comes from sizeof because the array has no terminating zero.
  EXPECT_EQ(err, std::string(reinterpret_cast<const char*>(yellow), sizeof yellow));
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(GetVector(0x0C), &SentinelHandler);
}

TEST_F(SerialTest, NoMemoryOnReconfigurationLeavesThePortAsItWas) {
  ASSERT_EQ(OpenPort(1), 0);
  QueueBytes(&line_, virtualpc::MachineTime() + kMs, 19200, {0x41});
  // Ten milliseconds cover the 1 ms lead and the roughly 0.5 ms character, so the byte is in the
  // ring before the reconfiguration fails.
  StepDelay(1);
  uint8_t* ring = LineState.ring;
  virtualpc::ClearBusLog();
  virtualpc::FailAllocations(0, 1);
  const PortConfig fast = {57600, 0x4000, 0, 0x03};
  EXPECT_EQ(ConfigurePort(&fast), -1);
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(LineState.ring, ring);
  EXPECT_EQ(virtualpc::Com1Uart().Baud(), 19200u);
  // The byte received earlier must survive the failure along with the ring.
  EXPECT_EQ(GetByte(), 0x41);
}

TEST_F(SerialTest, NoFirstSerialPortTouchesNoIoAddress) {
  Start(0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(OpenPort(1), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no first serial port"), std::string::npos);
  // With a base of 0 the UART registers would fall on ports 0 to 7, so an access below 8 means the
  // driver used the missing address.
  for (const BusAccess& a : virtualpc::BusLog()) EXPECT_GE(a.port, 8) << a.port;
}

// What MachineOptions::com1 names is plugged in when the driver first looks
// up the port, before it touches the UART, and not before.
TEST_F(SerialTest, TheFirstPortIsPluggedInWhenTheDriverLooksItUp) {
  int made = 0;
  // Starts at 1 so that the 0 expected later can only come from the callback.
  size_t accessesBefore = 1;
  virtualpc::MachineOptions o;
  o.logBus = true;
  o.com1.kind = virtualpc::Com1Plug::Kind::kSimulated;
  // The callback holds references to locals, so it must not run after this test body ends.
  o.com1.make = [this, &made, &accessesBefore](std::string*) {
    ++made;
    accessesBefore = virtualpc::BusLog().size();
    return std::make_unique<ScriptedLine>(&line_);
  };
  virtualpc::StartMachine(std::move(o));
  // SetUp's machine shares line_, so clearing the speed ties the later 19200 to this OpenPort.
  line_.receiverBaud = 0;
  InstallSigintHandler(BreakHandler);
  EXPECT_EQ(made, 0);
  ASSERT_EQ(OpenPort(1), 0);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(accessesBefore, 0u);
  EXPECT_EQ(line_.receiverBaud, 19200u);
  ShutdownPort();
  // Reopening uses the line already plugged in; the callback does not run again.
  ASSERT_EQ(OpenPort(1), 0);
  EXPECT_EQ(made, 1);
}

TEST_F(SerialTest, NothingInTheFirstPortMeansNoFirstPort) {
  virtualpc::MachineOptions o;
  o.logBus = true;
  o.com1.kind = virtualpc::Com1Plug::Kind::kNone;
  virtualpc::StartMachine(std::move(o));
  testing::internal::CaptureStderr();
  EXPECT_EQ(OpenPort(1), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no first serial port"), std::string::npos);
  EXPECT_EQ(ReadBiosWord(kBiosSerialTable), 0);
  for (const BusAccess& a : virtualpc::BusLog()) EXPECT_GE(a.port, 8) << a.port;
}

TEST_F(SerialTest, AFirstPortThatCannotBeMadeEndsTheRunWithItsMessage) {
  const auto make = [](std::string* error) -> std::unique_ptr<wire::Line> {
    *error = "PICPULL_CAMERA: no such card";
    return nullptr;
  };
  // The statement runs in a child process, so the exit and the machine started there leave the
  // test process alone. The pattern is anchored at both ends, so nothing else may appear on
  // stderr.
  EXPECT_EXIT(
      {
        virtualpc::MachineOptions o;
        o.com1.kind = virtualpc::Com1Plug::Kind::kSimulated;
        o.com1.make = make;
        virtualpc::StartMachine(std::move(o));
        OpenPort(1);
      },
      testing::ExitedWithCode(1), "^PICPULL_CAMERA: no such card\n$");
  // The pattern is open after the colon, leaving the reason for the failed open unchecked.
  EXPECT_EXIT(
      {
        virtualpc::MachineOptions o;
        o.com1.kind = virtualpc::Com1Plug::Kind::kDevice;
        o.com1.device = "/nonexistent/ttyNone";
        virtualpc::StartMachine(std::move(o));
        OpenPort(1);
      },
      testing::ExitedWithCode(1), "^picpull: cannot open the serial device /nonexistent/ttyNone: ");
}

}  // namespace
}  // namespace serial_test
