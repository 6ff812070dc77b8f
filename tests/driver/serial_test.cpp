// The serial line driver on the virtual PC: configuration and close as the
// hardware sees them, the receive ring and flow control, the paced writes
// and the bounded reads.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>

#include "platform/bios.h"
#include "platform/cpu.h"
#include "virtualpc/machine.h"
#include "platform/keyboard.h"
#include "platform/process.h"
#include "platform/time.h"
#include "serial/port.h"
#include "serial/receive.h"
#include "serial/stream.h"
#include "tests/support/scripted_line.h"

using virtualpc::BusAccess;
using wire::Nanos;
using testing_support::QueueBytes;
using testing_support::ScriptedLine;

namespace {

constexpr Nanos kMs = 1'000'000;
constexpr Nanos kTick = 54'925'493;  // one BIOS tick, rounded up

void SentinelHandler() {}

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

TEST_F(SerialTest, FirstConfigurationProgramsTheUartInOrder) {
  const uint8_t maskBefore = virtualpc::InterruptController().Regs().imr;
  ASSERT_EQ(OpenPort(1), 0);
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
  Start(0x2F8);
  const uint8_t maskBefore = virtualpc::InterruptController().Regs().imr;
  ASSERT_EQ(OpenPort(1), 0);
  EXPECT_EQ(GetVector(0x0B), &ReceiveInterrupt);
  EXPECT_EQ(virtualpc::InterruptController().Regs().imr, maskBefore & ~0x08);
  EXPECT_EQ(Writes().front().first, 0x2FC);
}

TEST_F(SerialTest, DivisorForEachSpeed) {
  ASSERT_EQ(OpenPort(1), 0);
  for (auto [baud, dll] : std::vector<std::pair<uint32_t, uint8_t>>{{19200, 6}, {38400, 3}, {57600, 2}, {115200, 1}}) {
    virtualpc::ClearBusLog();
    SetSpeed(baud);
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
  ASSERT_EQ(ConfigurePort(&fast), 0);
  EXPECT_EQ(virtualpc::Com1Uart().Baud(), 115200u);
  ClosePort(0);
  const auto& r = virtualpc::Com1Uart().Regs();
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
  EXPECT_EQ(err, std::string(reinterpret_cast<const char*>(yellow), sizeof yellow));
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(GetVector(0x0C), &SentinelHandler);
}

TEST_F(SerialTest, NoMemoryOnReconfigurationLeavesThePortAsItWas) {
  ASSERT_EQ(OpenPort(1), 0);
  QueueBytes(&line_, virtualpc::MachineTime() + kMs, 19200, {0x41});
  StepDelay(1);
  uint8_t* ring = LineState.ring;
  virtualpc::ClearBusLog();
  virtualpc::FailAllocations(0, 1);
  const PortConfig fast = {57600, 0x4000, 0, 0x03};
  EXPECT_EQ(ConfigurePort(&fast), -1);
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(LineState.ring, ring);
  EXPECT_EQ(virtualpc::Com1Uart().Baud(), 19200u);
  EXPECT_EQ(GetByte(), 0x41);
}

TEST_F(SerialTest, NoFirstSerialPortTouchesNoIoAddress) {
  Start(0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(OpenPort(1), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no first serial port"), std::string::npos);
  for (const BusAccess& a : virtualpc::BusLog()) EXPECT_GE(a.port, 8) << a.port;
}

// What MachineOptions::com1 names is plugged in when the driver first looks
// up the port, before it touches the UART, and not before.
TEST_F(SerialTest, TheFirstPortIsPluggedInWhenTheDriverLooksItUp) {
  int made = 0;
  size_t accessesBefore = 1;
  virtualpc::MachineOptions o;
  o.logBus = true;
  o.com1.kind = virtualpc::Com1Plug::Kind::kSimulated;
  o.com1.make = [this, &made, &accessesBefore](std::string*) {
    ++made;
    accessesBefore = virtualpc::BusLog().size();
    return std::make_unique<ScriptedLine>(&line_);
  };
  virtualpc::StartMachine(std::move(o));
  line_.receiverBaud = 0;
  InstallSigintHandler(BreakHandler);
  EXPECT_EQ(made, 0);
  ASSERT_EQ(OpenPort(1), 0);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(accessesBefore, 0u);
  EXPECT_EQ(line_.receiverBaud, 19200u);
  ShutdownPort();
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
  EXPECT_EXIT(
      {
        virtualpc::MachineOptions o;
        o.com1.kind = virtualpc::Com1Plug::Kind::kSimulated;
        o.com1.make = make;
        virtualpc::StartMachine(std::move(o));
        OpenPort(1);
      },
      testing::ExitedWithCode(1), "^PICPULL_CAMERA: no such card\n$");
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

TEST_F(SerialTest, ReceivedBytesComeOutOfTheRingInOrder) {
  ASSERT_EQ(OpenPort(1), 0);
  EXPECT_EQ(GetByte(), -1);
  // With flow control off, XON and XOFF are plain data.
  QueueBytes(&line_, virtualpc::MachineTime() + kMs, 19200, {0xFF, 0x11, 0x13, 0x00});
  StepDelay(1);
  EXPECT_EQ(GetByte(), 255);
  EXPECT_EQ(GetByte(), 0x11);
  EXPECT_EQ(GetByte(), 0x13);
  EXPECT_EQ(GetByte(), 0x00);
  EXPECT_EQ(GetByte(), -1);
  EXPECT_EQ(LineState.peerStopped, 0);
  EXPECT_EQ(LineState.pendingXoff, 0);
}

TEST_F(SerialTest, FullRingDropsFurtherCharacters) {
  ASSERT_EQ(OpenPort(1), 0);
  std::vector<uint8_t> bytes(16385);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  QueueBytes(&line_, virtualpc::MachineTime() + kMs, 19200, bytes);
  Delay(9000);
  EXPECT_EQ(LineState.count, 16384);
  for (int i = 0; i < 16384; ++i) ASSERT_EQ(GetByte(), i & 0xFF);
  EXPECT_EQ(GetByte(), -1);
}

TEST_F(SerialTest, FlowControlThresholds) {
  const PortConfig flow = {115200, 0x4000, 1, 0x03};
  ASSERT_EQ(OpenPort(1), 0);
  ASSERT_EQ(ConfigurePort(&flow), 0);
  Nanos at = virtualpc::MachineTime() + kMs;
  auto feed = [&](int n) {
    QueueBytes(&line_, at, 115200, std::vector<uint8_t>(n, 0x55));
    at += n * wire::CharacterTime(115200, 3);
    while (!line_.toSend.empty()) WaitForInterrupt();
  };
  feed(12287);
  EXPECT_EQ(LineState.pendingXoff, 0);
  feed(1);  // 12288: three quarters full
  EXPECT_EQ(LineState.pendingXoff, XOFF);
  LineState.pendingXoff = 0;
  feed(16373 - 12288);
  EXPECT_EQ(LineState.pendingXoff, 0);  // asked once already
  feed(1);  // 16374: within 10 bytes of full, asked again for every character
  EXPECT_EQ(LineState.pendingXoff, XOFF);
  while (LineState.count > 4097) GetByte();
  EXPECT_EQ(LineState.pendingXon, 0);
  GetByte();  // down to 4096
  EXPECT_EQ(LineState.pendingXon, XON);

  // Both go out ahead of the next data byte, XOFF first.
  line_.sent.clear();
  EXPECT_EQ(PutByte('A'), 0);
  Delay(1);
  ASSERT_EQ(line_.sent.size(), 3u);
  EXPECT_EQ(line_.sent[0].value, XOFF);
  EXPECT_EQ(line_.sent[1].value, XON);
  EXPECT_EQ(line_.sent[2].value, 'A');

  // The peer's XOFF stops our data; one received with a framing error is
  // only data.
  QueueBytes(&line_, virtualpc::MachineTime() + kMs, 115200, {XOFF}, true);
  StepDelay(1);
  EXPECT_EQ(LineState.peerStopped, 0);
  QueueBytes(&line_, virtualpc::MachineTime() + kMs, 115200, {XOFF});
  StepDelay(1);
  EXPECT_EQ(LineState.peerStopped, 1);
  EXPECT_EQ(PutByte('B'), -1);
  QueueBytes(&line_, virtualpc::MachineTime() + kMs, 115200, {XON});
  StepDelay(1);
  EXPECT_EQ(PutByte('B'), 0);
}

// A transmitter that never drains: a speed of 2 baud keeps every character
// on the line for five seconds.
void JamTransmitter() {
  SetSpeed(2);
  ASSERT_EQ(PutByte('a'), 0);  // into the shift register
  ASSERT_EQ(PutByte('b'), 0);  // into the holding register
}

TEST_F(SerialTest, PutByteGivesUpAfter18Ticks) {
  ASSERT_EQ(OpenPort(1), 0);
  JamTransmitter();
  const Nanos start = virtualpc::MachineTime();
  EXPECT_EQ(PutByte('c'), -1);
  const Nanos waited = virtualpc::MachineTime() - start;
  EXPECT_GE(waited, 17 * kTick);
  EXPECT_LE(waited, 19 * kTick);
}

TEST_F(SerialTest, PutByteCountsTicksAcrossMidnight) {
  // 8 ticks before the BIOS count wraps at midnight.
  Start(0x3F8, kTicksPerDay - 8);
  ASSERT_EQ(OpenPort(1), 0);
  JamTransmitter();
  const Nanos start = virtualpc::MachineTime();
  EXPECT_EQ(PutByte('c'), -1);
  EXPECT_LT(virtualpc::BiosTicks(), 20u);  // it waited past the wrap
  EXPECT_GE(virtualpc::MachineTime() - start, 17 * kTick);
  EXPECT_EQ(TicksSince(0x1800A8, 4), 12);
}

TEST_F(SerialTest, WriteBytesPacesEveryByteAndWatchesTheKeyboard) {
  Start(0x3F8, virtualpc::kDefaultStartTicks, "0ms:a");
  ASSERT_EQ(OpenPort(1), 0);
  const uint8_t bytes[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const uint64_t checks = virtualpc::KeyboardChecks();
  const Nanos start = virtualpc::MachineTime();
  EXPECT_EQ(WriteBytes(0, bytes, 12), 12);
  EXPECT_GE(virtualpc::KeyboardChecks() - checks, 12u);
  EXPECT_GE(virtualpc::MachineTime() - start, 24 * kMs);
  ASSERT_EQ(line_.sent.size(), 12u);
  for (size_t i = 1; i < line_.sent.size(); ++i)
    EXPECT_GE(line_.sent[i].endNs - line_.sent[i - 1].endNs, 2 * kMs);
  EXPECT_EQ(line_.sent[11].value, 12);
  EXPECT_FALSE(KeyPressed());  // the 'a' was read and thrown away
}

// Prints the UART as the program leaves it, from the exit path.
void ReportPortAtExit() {
  const auto& r = virtualpc::Com1Uart().Regs();
  fprintf(stderr, "MCR=%02X IER=%02X\n", r.mcr, r.ier);
}

// A key that ends the run, typed during a write: the port is closed
// before the program exits with the key's status and message.
struct EndingKey {
  const char* name;
  const char* keys;
  int status;
  const char* output;  // the program's own message, then the port at exit
};

const EndingKey kEndingKeys[] = {
    {"CtrlZAborts", "5ms:^Z", 3, "Abnormal program termination\nMCR=03 IER=00\n"},
    {"CtrlCEndsWithStatus2", "5ms:^C", 2, "MCR=03 IER=00\n"},
};

class SerialEndingKey : public SerialTest, public ::testing::WithParamInterface<EndingKey> {};

TEST_P(SerialEndingKey, DuringAWriteClosesThePortAndEnds) {
  const EndingKey& k = GetParam();
  EXPECT_EXIT(
      {
        Start(0x3F8, virtualpc::kDefaultStartTicks, k.keys);
        OpenPort(1);
        AtProgramExit(ReportPortAtExit);
        const uint8_t bytes[12] = {};
        WriteBytes(0, bytes, 12);
      },
      testing::ExitedWithCode(k.status), k.output);
}

void PrintTo(const EndingKey& k, std::ostream* os) { *os << k.name; }
std::string KeyName(const ::testing::TestParamInfo<EndingKey>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Keys, SerialEndingKey, ::testing::ValuesIn(kEndingKeys), KeyName);

TEST_F(SerialTest, StepDelayInTensOfMilliseconds) {
  Nanos start = virtualpc::MachineTime();
  StepDelay(0);
  EXPECT_EQ(virtualpc::MachineTime() - start, 0);
  start = virtualpc::MachineTime();
  StepDelay(3);
  EXPECT_EQ(virtualpc::MachineTime() - start, 30 * kMs);
}

TEST_F(SerialTest, ReadsWaitForEveryByteThenGiveUpOnSilence) {
  ASSERT_EQ(OpenPort(1), 0);
  uint8_t buffer[10] = {};
  QueueBytes(&line_, virtualpc::MachineTime() + 500 * kMs, 19200, {0xAB, 0xFF, 0x03});
  EXPECT_EQ(ReadBlock(0, buffer, 3), buffer);
  EXPECT_EQ(buffer[1], 0xFF);

  QueueBytes(&line_, virtualpc::MachineTime() + kMs, 19200, {1, 2, 3});
  int32_t length = 10;
  const Nanos start = virtualpc::MachineTime();
  EXPECT_EQ(ReadWithTimeout(0, buffer, &length), buffer);
  EXPECT_EQ(length, 3);
  const Nanos waited = virtualpc::MachineTime() - start;
  EXPECT_GE(waited, (kReceiveSilenceTicks - 1) * kTick);
  EXPECT_LE(waited, (kReceiveSilenceTicks + 2) * kTick);
  EXPECT_EQ(ReadBlock(0, buffer, 1), nullptr);  // nothing came
}

// What the line still brings after an exchange that did not end cleanly
// is dropped before the next one, once the line has been quiet long
// enough for what the camera may still send; a settled line is not waited
// on at all.
TEST_F(SerialTest, LineSettlesOnlyAfterLeftoversArePossible) {
  enum class Before { kNothing, kBytesWaiting, kUnfinishedAnswer, kReadGaveUp };
  struct Case {
    const char* name;
    Before before;
    std::vector<Nanos> arrivals;  // after the settling starts
    int32_t dropped;
    uint16_t quietTicks;          // after the last arrival, or from the start
  };
  const std::vector<Case> cases = {
      {"settled line", Before::kNothing, {}, 0, 0},
      {"bytes waiting", Before::kBytesWaiting, {}, 2, kRestQuietTicks},
      {"rest of an answer", Before::kUnfinishedAnswer, {1 * kMs, 2 * kMs, 30 * kMs}, 3, kRestQuietTicks},
      {"late answer", Before::kReadGaveUp, {500 * kMs}, 1, kLateQuietTicks},
      {"nothing after a read gave up", Before::kReadGaveUp, {}, 0, kLateQuietTicks},
  };
  for (const Case& c : cases) {
    Start();
    LineLeftovers = Leftovers::kNone;
    ASSERT_EQ(OpenPort(1), 0);
    uint8_t byte;
    switch (c.before) {
      case Before::kNothing: break;
      case Before::kBytesWaiting:
        QueueBytes(&line_, virtualpc::MachineTime() + kMs, 19200, {0x15, 0x15});
        Delay(5);
        break;
      case Before::kUnfinishedAnswer: NoteUnfinishedAnswer(); break;
      case Before::kReadGaveUp: EXPECT_EQ(ReadBytes(0, &byte, 1), 0) << c.name; break;
    }
    const Nanos start = virtualpc::MachineTime();
    for (Nanos at : c.arrivals) QueueBytes(&line_, start + at, 19200, {0x42});
    EXPECT_EQ(SettleLine(0), c.dropped) << c.name;
    const Nanos quietFrom = start + (c.arrivals.empty() ? 0 : c.arrivals.back());
    const Nanos quiet = virtualpc::MachineTime() - quietFrom;
    if (c.quietTicks == 0) {
      EXPECT_EQ(virtualpc::MachineTime(), start) << c.name;
    } else {
      EXPECT_GE(quiet, (c.quietTicks - 1) * kTick) << c.name;
      EXPECT_LE(quiet, c.quietTicks * kTick + kMs) << c.name;
    }
    EXPECT_EQ(LineLeftovers, Leftovers::kNone) << c.name;
    EXPECT_EQ(GetByte(), -1) << c.name;
    ShutdownPort();
  }
}

// After a read that gave up, the next write waits for the late answer and
// drops it; the write after that goes out after its 2 ms pause alone. A
// byte waiting on a line with nothing pending is left to the next read.
TEST_F(SerialTest, WriteAfterAReadThatGaveUpWaitsForTheLineToSettle) {
  ASSERT_EQ(OpenPort(1), 0);
  uint8_t byte = 0;
  EXPECT_EQ(ReadBytes(0, &byte, 1), 0);
  EXPECT_EQ(LineLeftovers, Leftovers::kLate);
  const Nanos late = virtualpc::MachineTime() + 500 * kMs;
  QueueBytes(&line_, late, 19200, {0x15});
  const uint8_t wake = 0x00;
  WriteBytes(0, &wake, 1);
  ASSERT_EQ(line_.sent.size(), 1u);
  EXPECT_GE(line_.sent[0].endNs, late + (kLateQuietTicks - 1) * kTick);
  EXPECT_EQ(GetByte(), -1);

  const Nanos before = virtualpc::MachineTime();
  QueueBytes(&line_, before + kMs, 19200, {0x06});
  Delay(5);
  WriteBytes(0, &wake, 1);
  EXPECT_LE(virtualpc::MachineTime() - before, 5 * kMs + 2 * kMs + kMs);
  EXPECT_EQ(GetByte(), 0x06);
}

TEST_F(SerialTest, InternalBufferStartsAt2560AndGrows) {
  ASSERT_EQ(OpenPort(1), 0);
  // The first read without a buffer of its own in this process.
  QueueBytes(&line_, virtualpc::MachineTime() + kMs, 19200, {1, 2, 3, 4});
  int32_t length = 4;
  uint8_t* p = ReadWithTimeout(0, nullptr, &length);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(virtualpc::LastAllocationSize(), 2560u);
  EXPECT_EQ(p[3], 4);

  QueueBytes(&line_, virtualpc::MachineTime() + kMs, 115200, {});
  std::vector<uint8_t> many(3000, 7);
  SetSpeed(115200);
  QueueBytes(&line_, virtualpc::MachineTime() + kMs, 115200, many);
  length = 3000;
  p = ReadWithTimeout(0, nullptr, &length);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(length, 3000);
  EXPECT_EQ(virtualpc::LastAllocationSize(), 3000u);
  EXPECT_EQ(p[2999], 7);
}

}  // namespace
