// The serial line driver on the virtual PC, in use: the receive ring and
// flow control, the paced writes and the keys that end them, the bounded
// reads and the line settling after them.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "platform/bios.h"
#include "platform/keyboard.h"
#include "platform/process.h"
#include "platform/time.h"
#include "serial/port.h"
#include "serial/receive.h"
#include "serial/stream.h"
#include "tests/driver/serial_fixture.h"
#include "virtualpc/machine.h"

namespace serial_test {
namespace {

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
}  // namespace serial_test
