// The 8250 model on its own: the interrupt it shows in IIR and its INTR
// output, the THRE latch, overrun, the error bits of LSR, the divisor
// latch, and OUT2. Each case is a script of register accesses and line
// events with what the chip must answer at each step; a failing step names
// its case and its place in the script.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/registers.h"
#include "tests/chips/register_script.h"
#include "virtualpc/chips/uart8250.h"
#include "wire/line.h"

using wire::Nanos;
using virtualpc::Uart8250;
using wire::WireChar;

namespace {

constexpr uint32_t kBaud = 19200;
constexpr uint8_t kDivisor = kUartBaudBase / kBaud;
// LSR of an idle transmitter.
constexpr uint8_t kIdle = kLsrThrEmpty | kLsrTxEmpty;

// Takes what the UART transmits and what it is told, and nothing else.
class RecordingLine : public wire::Line {
 public:
  void Transmit(const WireChar& c) override { sent.push_back(c); }
  void ModemControl(bool d, bool r) override {
    dtr = d;
    rts = r;
  }
  void ReceiverSettings(uint32_t b, uint8_t f) override {
    baud = b;
    format = f;
  }
  Nanos NextEvent() const override { return wire::kNever; }
  void Advance(Nanos, std::vector<WireChar>&) override {}

  std::vector<WireChar> sent;
  bool dtr = false, rts = false;
  uint32_t baud = 0;
  uint8_t format = 0;
};

// The levels the UART's output pins drove, as the board hears them; each
// move is heard once.
struct Pins {
  static void Intr(void* pins, bool level) { Moved(static_cast<Pins*>(pins)->intr, level); }
  static void Out2(void* pins, bool level) { Moved(static_cast<Pins*>(pins)->out2, level); }
  static void Moved(bool& pin, bool level) {
    EXPECT_NE(pin, level) << "a pin driven to the level it had";
    pin = level;
  }
  bool intr = false;
  bool out2 = false;
};

enum class Op {
  kWrite,      // a: offset, b: value
  kRead,       // a: offset, b: the value it must return
  kReceive,    // a: the character; b: 1 for a framing error, 2 for sent at 57600 baud
  kAfterSend,  // the clock moves to when the character on its way out has left, and the board runs the UART
  kIntr,       // a: INTR, b: OUT2, as the chip drove its two output pins
  kSent,       // a: how many characters went out so far; b: the last one's value
};

using Step = register_script::Step<Op>;
using Case = register_script::Case<Op>;  // runs on a UART at 19200 baud 8N1, IER 0, MCR 0

Step W(int offset, int value) { return {Op::kWrite, offset, value}; }
Step R(int offset, int expect) { return {Op::kRead, offset, expect}; }
Step Iir(int expect) { return R(kUartIir, expect); }
Step Lsr(int expect) { return R(kUartLsr, expect); }
Step Receive(int value, int how = 0) { return {Op::kReceive, value, how}; }
Step AfterSend() { return {Op::kAfterSend}; }
Step Intr(bool intr, bool out2) { return {Op::kIntr, intr, out2}; }
Step Sent(int count, int last = 0) { return {Op::kSent, count, last}; }

const std::vector<Case> kCases = {
    {"NothingPendingShowsOne",
     {W(kUartIer, kIerReceivedData | kIerLineStatus | kIerModemStatus), Iir(kIirNone), Intr(false, false)}},

    // Line status 6 > received data 4 > THR empty 2; each shows once the
    // one above it is cleared by what clears it.
    {"PriorityLineStatusThenDataThenThre",
     {W(kUartIer, kIerReceivedData | kIerThrEmpty | kIerLineStatus), Intr(true, false), Receive('a', 1),
      Iir(kIirLineStatus), Iir(kIirLineStatus), Lsr(kLsrDataReady | kLsrFraming | kIdle), Iir(kIirReceivedData),
      R(kUartRbr, 'a'), Iir(kIirThrEmpty), Iir(kIirNone), Intr(false, false)}},
    {"ReceivedDataAboveThre",
     {W(kUartIer, kIerReceivedData | kIerThrEmpty), Receive('x'), Iir(kIirReceivedData), R(kUartRbr, 'x'),
      Iir(kIirThrEmpty)}},
    // An interrupt that is not enabled does not show, but its cause stays:
    // enabling it later shows it at once.
    {"DisabledCauseShowsWhenEnabled",
     {Receive('a', 1), Iir(kIirNone), Intr(false, false), W(kUartIer, kIerLineStatus), Iir(kIirLineStatus),
      Intr(true, false), W(kUartIer, kIerReceivedData), Iir(kIirReceivedData)}},

    // The THRE latch.
    {"EnablingThreWithThrEmptyRaisesItAtOnce",
     {Iir(kIirNone), W(kUartIer, kIerThrEmpty), Intr(true, false), Iir(kIirThrEmpty),
      // shown once: reading IIR while it is shown clears it
      Iir(kIirNone), Intr(false, false),
      // enabling it again while it is enabled raises nothing
      W(kUartIer, kIerThrEmpty), Iir(kIirNone)}},
    {"ThreClearedByAThrWriteAndSetWhenThrEmpties",
     {W(kUartIer, kIerThrEmpty), Iir(kIirThrEmpty),
      // the first character goes straight to the shift register: THR is
      // empty again at once
      W(kUartThr, 'A'), Lsr(kLsrThrEmpty), Iir(kIirThrEmpty),
      // the second waits in THR behind it
      W(kUartThr, 'B'), Lsr(0), Iir(kIirNone), Intr(false, false), Sent(1, 'A'),
      AfterSend(), Sent(2, 'B'), Lsr(kLsrThrEmpty), Iir(kIirThrEmpty), Iir(kIirNone),
      AfterSend(), Lsr(kIdle), Iir(kIirNone)}},
    {"ReadingIirWhileAnotherIsShownLeavesThre",
     {W(kUartIer, kIerReceivedData | kIerThrEmpty), Receive('x'), Iir(kIirReceivedData), Iir(kIirReceivedData),
      R(kUartRbr, 'x'), Iir(kIirThrEmpty), Iir(kIirNone)}},
    // Enabled while a character waits in THR: nothing until THR empties.
    {"ThreEnabledWithThrFullWaitsForItToEmpty",
     {W(kUartThr, 'A'), W(kUartThr, 'B'), W(kUartIer, kIerThrEmpty), Iir(kIirNone), Intr(false, false),
      AfterSend(), Intr(true, false), Iir(kIirThrEmpty), Intr(false, false)}},

    // Overrun: a character arriving while RBR is unread overwrites it.
    {"OverrunOverwritesAndSetsOe",
     {W(kUartIer, kIerReceivedData | kIerLineStatus), Receive('a'), Iir(kIirReceivedData), Receive('b'),
      Iir(kIirLineStatus), Lsr(kLsrDataReady | kLsrOverrun | kIdle),
      // a read of LSR clears the errors, not data ready
      Lsr(kLsrDataReady | kIdle), Iir(kIirReceivedData), R(kUartRbr, 'b'), Lsr(kIdle), Iir(kIirNone)}},
    {"CharacterReadInTimeIsNoOverrun",
     {Receive('a'), R(kUartRbr, 'a'), Receive('b'), Lsr(kLsrDataReady | kIdle), R(kUartRbr, 'b'),
      // reading an empty RBR again returns the last character and changes nothing
      R(kUartRbr, 'b'), Lsr(kIdle)}},
    {"CharacterAtAnotherSpeedArrivesWithAFramingError",
     {Receive('a', 2), Lsr(kLsrDataReady | kLsrFraming | kIdle), Lsr(kLsrDataReady | kIdle)}},

    // The divisor latch sits behind DLAB at offsets 0 and 1, apart from
    // RBR, THR and IER.
    {"DivisorLatchBehindDlab",
     {W(kUartIer, kIerReceivedData), Receive('r'), W(kUartLcr, kLcrDlab | kLcr8N1), R(kUartDll, kDivisor),
      R(kUartDlm, 0), W(kUartDll, 0x0C), W(kUartDlm, 0x00), R(kUartDll, 0x0C), Sent(0),
      W(kUartLcr, kLcr8N1), R(kUartIer, kIerReceivedData), R(kUartRbr, 'r')}},
    {"ThrWriteUnderDlabSendsNothing",
     {W(kUartLcr, kLcrDlab | kLcr8N1), W(kUartThr, 0x01), W(kUartLcr, kLcr8N1), Sent(0), W(kUartThr, 'z'),
      Sent(1, 'z')}},

    // OUT2: the UART reports it beside INTR; it gates nothing inside the chip.
    {"Out2ReportedBesideIntr",
     {W(kUartIer, kIerReceivedData), Receive('a'), Intr(true, false), W(kUartMcr, kMcrOut2), Intr(true, true),
      Iir(kIirReceivedData), R(kUartRbr, 'a'), Intr(false, true), W(kUartMcr, 0), Intr(false, false)}},
    {"McrKeepsItsFiveBitsAndDrivesTheModemLines",
     {W(kUartMcr, 0xFF), R(kUartMcr, 0x1F), W(kUartMcr, kMcrDtr | kMcrOut2), R(kUartMcr, kMcrDtr | kMcrOut2)}},

    {"ScratchAndIerKeepWhatIsWritten",
     {W(kUartScr, 0xA5), R(kUartScr, 0xA5), W(kUartIer, 0xFF), R(kUartIer, 0x0F)}},
};

class UartScript : public register_script::Runner<Op> {};

TEST_P(UartScript, AnswersAsTheChip) {
  Nanos now = 0;
  Uart8250 uart(&now);
  RecordingLine line;
  uart.AttachLine(&line);
  Pins pins;
  uart.WireIntr(Pins::Intr, &pins);
  uart.WireOut2(Pins::Out2, &pins);
  uart.Write(kUartLcr, kLcrDlab | kLcr8N1);
  uart.Write(kUartDll, kDivisor);
  uart.Write(kUartDlm, 0);
  uart.Write(kUartLcr, kLcr8N1);

  RunScript([&](const Step& s) {
    switch (s.op) {
      case Op::kWrite:
        uart.Write(static_cast<uint8_t>(s.a), static_cast<uint8_t>(s.b));
        break;
      case Op::kRead:
        EXPECT_EQ(uart.Read(static_cast<uint8_t>(s.a)), s.b) << "offset " << s.a;
        break;
      case Op::kReceive: {
        WireChar c;
        c.value = static_cast<uint8_t>(s.a);
        c.baud = s.b == 2 ? 57600 : kBaud;
        c.framingError = s.b == 1;
        c.endNs = now;
        uart.Receive(c);
        break;
      }
      case Op::kAfterSend:
        ASSERT_FALSE(line.sent.empty());
        now = std::max(now, line.sent.back().endNs);
        uart.RunDue();
        break;
      case Op::kIntr:
        EXPECT_EQ(pins.intr, s.a != 0) << "INTR";
        EXPECT_EQ(pins.out2, s.b != 0) << "OUT2";
        EXPECT_EQ(uart.Intr(), pins.intr);
        EXPECT_EQ(uart.Out2(), pins.out2);
        break;
      case Op::kSent:
        ASSERT_EQ(line.sent.size(), static_cast<size_t>(s.a));
        if (s.a > 0) {
          EXPECT_EQ(line.sent.back().value, s.b);
        }
        break;
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Uart8250, UartScript, ::testing::ValuesIn(kCases), register_script::CaseName());

// What the line is told: the speed and format of every character sent, its
// line time, and the receiver's settings whenever the divisor or the
// format changes.
TEST(Uart8250Line, CharactersCarryTheSpeedAndFormatTheyWereSentWith) {
  struct Setting {
    uint16_t divisor;
    uint8_t format;
    uint32_t baud;
    Nanos characterNs;  // start, data, parity and stop bits
  };
  const std::vector<Setting> settings = {
      {12, kLcr8N1, 9600, 10 * 1'000'000'000LL / 9600},
      {1, kLcr8N1, 115200, 10 * 1'000'000'000LL / 115200},
      {2, 0x1F, 57600, 12 * 1'000'000'000LL / 57600},  // 8 data bits, even parity, 2 stop bits
      {0, kLcr8N1, 1, 10 * 1'000'000'000LL},           // 0 divides by 65536
  };
  for (const Setting& s : settings) {
    SCOPED_TRACE(s.baud);
    Nanos now = 1000;
    Uart8250 uart(&now);
    RecordingLine line;
    uart.AttachLine(&line);
    uart.Write(kUartLcr, kLcrDlab);
    uart.Write(kUartDll, static_cast<uint8_t>(s.divisor & 0xFF));
    uart.Write(kUartDlm, static_cast<uint8_t>(s.divisor >> 8));
    uart.Write(kUartLcr, s.format);
    EXPECT_EQ(uart.Baud(), s.baud);
    EXPECT_EQ(line.baud, s.baud);
    EXPECT_EQ(line.format, s.format);
    uart.Write(kUartThr, 0x42);
    uart.Write(kUartThr, 0x43);
    ASSERT_EQ(line.sent.size(), 1u);
    EXPECT_EQ(line.sent[0].baud, s.baud);
    EXPECT_EQ(line.sent[0].format, s.format);
    EXPECT_EQ(line.sent[0].endNs, 1000 + s.characterNs);
    // The second leaves THR when the first has left the shift register,
    // not before.
    EXPECT_EQ(uart.NextEvent(), 1000 + s.characterNs);
    now = 1000 + s.characterNs - 1;
    uart.RunDue();
    EXPECT_EQ(line.sent.size(), 1u);
    now = 1000 + s.characterNs;
    uart.RunDue();
    ASSERT_EQ(line.sent.size(), 2u);
    EXPECT_EQ(line.sent[1].endNs, 1000 + 2 * s.characterNs);
  }
}

TEST(Uart8250Line, ModemLinesFollowDtrAndRts) {
  Nanos now = 0;
  Uart8250 uart(&now);
  RecordingLine line;
  uart.AttachLine(&line);
  const std::vector<std::pair<uint8_t, std::pair<bool, bool>>> cases = {
      {kMcrDtr | kMcrRts | kMcrOut2, {true, true}},
      {kMcrRts, {false, true}},
      {kMcrDtr, {true, false}},
      {0, {false, false}},
  };
  for (const auto& [mcr, lines] : cases) {
    uart.Write(kUartMcr, mcr);
    EXPECT_EQ(line.dtr, lines.first) << int{mcr};
    EXPECT_EQ(line.rts, lines.second) << int{mcr};
  }
}

}  // namespace
