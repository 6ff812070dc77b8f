// The 8259 model on its own, and the UART's interrupt as it reaches it
// through the board's OUT2 gate: the mask, edge-triggered requests, fully
// nested priority, the two ends of interrupt, the reads of IRR and ISR, and
// the INT output. Each case is a register script (register_script.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registers.h"
#include "tests/chips/register_script.h"
#include "virtualpc/chips/pic8259.h"
#include "virtualpc/chips/uart8250.h"
#include "wire/line.h"

using virtualpc::Pic8259;

namespace {

enum class Op {
  kIrq,      // a: the IRQ, b: its level
  kWrite,    // a: port, b: value
  kRead,     // a: port, b: the value it must return
  kPending,  // a: the IRQ the CPU would take, or -1
  kTake,     // the CPU takes the pending IRQ a; b: its vector
};

using Step = register_script::Step<Op>;
using Case = register_script::Case<Op>;  // runs on a PIC as the BIOS leaves it

Step Irq(int irq, bool level) { return {Op::kIrq, irq, level}; }
Step Raise(int irq) { return Irq(irq, true); }
Step Drop(int irq) { return Irq(irq, false); }
Step Mask(int imr) { return {Op::kWrite, kPicMask, imr}; }
Step Command(int value) { return {Op::kWrite, kPicCommand, value}; }
Step Eoi() { return Command(kPicEoi); }
Step SpecificEoi(int irq) { return Command(kPicSpecificEoi | irq); }
// IRR, or ISR after Command(kOcw3Isr).
Step ReadCommandPort(int expect) { return {Op::kRead, kPicCommand, expect}; }
Step Pending(int irq) { return {Op::kPending, irq}; }
Step Take(int irq) { return {Op::kTake, irq, kPicVectorBase + irq}; }

constexpr int kOcw3Isr = kPicOcw3 | kPicOcw3ReadSelect | kPicOcw3ReadIsr;
constexpr int kOcw3Irr = kPicOcw3 | kPicOcw3ReadSelect;
// IRQ 4 and IRQ 3 unmasked beside what the BIOS leaves unmasked.
constexpr int kSerialUnmasked = 0xB8 & ~(1 << kCom1Irq) & ~(1 << kCom2Irq);

const std::vector<Case> kCases = {
    {"BiosMaskReadsBack", {{Op::kRead, kPicMask, 0xB8}, Mask(0x12), {Op::kRead, kPicMask, 0x12}}},

    // A re-initialisation drops the latched request and clears the mask.
    {"InitialisationClearsRequests",
     {Mask(kSerialUnmasked), Raise(kCom1Irq), Pending(kCom1Irq), Command(kPicIcw1), Pending(-1), ReadCommandPort(0),
      {Op::kRead, kPicMask, 0x00}}},

    // A request latched while masked is taken once unmasked; masking it
    // again hides it without losing it.
    {"MaskedRequestWaitsForItsUnmasking",
     {Raise(kCom1Irq), Pending(-1), Mask(kSerialUnmasked), Pending(kCom1Irq), Mask(0xB8), Pending(-1),
      Mask(kSerialUnmasked), Take(kCom1Irq), Pending(-1)}},

    // Edge-triggered: a request that drops before it is taken is gone, and
    // a level held high asks once.
    {"RequestDroppedBeforeItIsTakenIsGone",
     {Mask(kSerialUnmasked), Raise(kCom1Irq), Pending(kCom1Irq), Drop(kCom1Irq), Pending(-1), Command(kOcw3Irr),
      ReadCommandPort(0)}},
    {"LevelHeldHighAsksOnce",
     {Mask(kSerialUnmasked), Raise(kCom1Irq), Take(kCom1Irq), Eoi(), Raise(kCom1Irq), Pending(-1), Drop(kCom1Irq),
      Raise(kCom1Irq), Pending(kCom1Irq)}},

    // Fully nested: while IRQ 4 is in service, only a higher priority (a
    // lower number) gets through; its end lets the lower one through.
    {"InServiceHoldsBackItselfAndLowerPriorities",
     {Mask(0x00), Raise(kCom1Irq), Take(kCom1Irq), Drop(kCom1Irq), Raise(kCom1Irq), Raise(5), Pending(-1),
      Raise(kCom2Irq), Pending(kCom2Irq), Take(kCom2Irq), Pending(-1), Command(kOcw3Isr),
      ReadCommandPort((1 << kCom1Irq) | (1 << kCom2Irq)),
      // non-specific: ends the highest priority in service, IRQ 3
      Eoi(), ReadCommandPort(1 << kCom1Irq), Pending(-1), Eoi(), ReadCommandPort(0), Pending(kCom1Irq), Take(kCom1Irq),
      Eoi(), Pending(5)}},
    {"HighestPriorityRequestFirst",
     {Mask(0x00), Raise(5), Raise(kCom1Irq), Raise(0), Pending(0), Take(0), Pending(-1), Eoi(), Pending(kCom1Irq)}},
    {"SpecificEoiEndsTheNamedIrqOnly",
     {Mask(0x00), Raise(kCom1Irq), Take(kCom1Irq), Raise(kCom2Irq), Take(kCom2Irq), SpecificEoi(kCom1Irq),
      Command(kOcw3Isr), ReadCommandPort(1 << kCom2Irq), SpecificEoi(kCom2Irq), ReadCommandPort(0)}},
    {"EoiWithNothingInServiceChangesNothing",
     {Mask(kSerialUnmasked), Eoi(), Raise(kCom1Irq), Eoi(), Pending(kCom1Irq), Command(kOcw3Irr),
      ReadCommandPort(1 << kCom1Irq)}},

    // OCW3 chooses what port 0x20 reads; a mask write is not a command.
    {"Ocw3ChoosesIrrOrIsr",
     {Mask(0x00), Raise(kCom2Irq), Raise(kCom1Irq), Take(kCom2Irq), ReadCommandPort(1 << kCom1Irq), Command(kOcw3Isr),
      ReadCommandPort(1 << kCom2Irq), Mask(0x00), ReadCommandPort(1 << kCom2Irq), Command(kOcw3Irr), ReadCommandPort(1 << kCom1Irq)}},
};

// The level the 8259's INT drove, as the CPU hears it; each move is heard
// once.
void IntMoved(void* level, bool to) {
  EXPECT_NE(*static_cast<bool*>(level), to) << "INT driven to the level it had";
  *static_cast<bool*>(level) = to;
}

class PicScript : public register_script::Runner<Op> {};

TEST_P(PicScript, AnswersAsTheChip) {
  Pic8259 pic;
  bool intr = false;
  pic.WireInt(IntMoved, &intr);
  RunScript([&](const Step& s) {
    switch (s.op) {
      case Op::kIrq:
        pic.SetIrq(s.a, s.b != 0);
        break;
      case Op::kWrite:
        pic.Write(static_cast<uint16_t>(s.a), static_cast<uint8_t>(s.b));
        break;
      case Op::kRead:
        EXPECT_EQ(pic.Read(static_cast<uint16_t>(s.a)), s.b) << "port " << s.a;
        break;
      case Op::kPending:
        EXPECT_EQ(pic.Pending(), s.a);
        EXPECT_EQ(intr, s.a >= 0) << "INT";
        break;
      case Op::kTake:
        ASSERT_EQ(pic.Pending(), s.a);
        EXPECT_EQ(pic.Acknowledge(s.a), s.b);
        break;
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Pic8259, PicScript, ::testing::ValuesIn(kCases), register_script::CaseName());

// -- The UART's interrupt through the board's gate ----------------------------

// A UART at COM1's base wired to the PIC as the board wires them, once:
// the card's request, INTR and OUT2, drives IRQ 4, and nobody asks the UART
// afterwards whether it moved.
struct Wired {
  Wired() : uart(&now) {
    uart.WireIntr(Card, this);
    uart.WireOut2(Card, this);
    pic.Write(kPicMask, kSerialUnmasked);
    uart.Write(kUartLcr, kLcrDlab | kLcr8N1);
    uart.Write(kUartDll, kUartBaudBase / 19200);
    uart.Write(kUartDlm, 0);
    uart.Write(kUartLcr, kLcr8N1);
  }
  static void Card(void* wired, bool) {
    Wired& w = *static_cast<Wired*>(wired);
    w.pic.SetIrq(kCom1Irq, w.uart.Intr() && w.uart.Out2());
  }
  void Receive(uint8_t value) {
    wire::WireChar c;
    c.value = value;
    c.baud = 19200;
    c.endNs = now;
    uart.Receive(c);
  }
  // The handler's entry: the CPU takes the IRQ.
  bool Take() {
    if (pic.Pending() != kCom1Irq) return false;
    return pic.Acknowledge(kCom1Irq) == UartVector(kCom1Base);
  }

  wire::Nanos now = 0;
  Pic8259 pic;
  virtualpc::Uart8250 uart;
};

TEST(UartThroughThePic, Out2GatesTheRequest) {
  Wired w;
  w.uart.Write(kUartIer, kIerReceivedData);
  // Without OUT2 a received character raises INTR and nothing reaches the
  // PIC; setting OUT2 with INTR up is the rising edge.
  w.Receive('a');
  EXPECT_TRUE(w.uart.Intr());
  EXPECT_EQ(w.pic.Pending(), -1);
  w.uart.Write(kUartMcr, kMcrDtr | kMcrRts | kMcrOut2);
  ASSERT_TRUE(w.Take());
  EXPECT_EQ(w.uart.Read(kUartRbr), 'a');
  w.pic.Write(kPicCommand, kPicEoi);
  // Clearing OUT2 drops the request, even with INTR up.
  w.uart.Write(kUartMcr, kMcrDtr | kMcrRts);
  w.Receive('b');
  EXPECT_EQ(w.pic.Pending(), -1);
  w.uart.Write(kUartMcr, kMcrDtr | kMcrRts | kMcrOut2);
  w.uart.Write(kUartMcr, kMcrDtr | kMcrRts);
  EXPECT_EQ(w.pic.Pending(), -1) << "a request that drops before it is taken is gone";
}

// The handler must read until IIR shows nothing: the PIC sees edges, and
// an INTR that stays up across the end of interrupt asks again never.
TEST(UartThroughThePic, IntrThatStaysUpAsksNoMore) {
  struct Case {
    const char* name;
    bool readEverything;  // the handler reads until IIR shows nothing pending
    bool askedAgain;      // the next character raises a new request
  };
  for (const Case& c : {Case{"handler that empties the UART", true, true},
                        Case{"handler that leaves a cause pending", false, false}}) {
    SCOPED_TRACE(c.name);
    Wired w;
    w.uart.Write(kUartIer, kIerReceivedData | kIerLineStatus);
    w.uart.Write(kUartMcr, kMcrOut2);
    w.Receive('a');
    ASSERT_TRUE(w.Take());
    // A second character comes before the handler reads the first.
    w.Receive('b');
    EXPECT_EQ(w.uart.Read(kUartIir), kIirLineStatus);
    if (c.readEverything) {
      EXPECT_EQ(w.uart.Read(kUartLsr) & kLsrOverrun, kLsrOverrun);
      EXPECT_EQ(w.uart.Read(kUartIir), kIirReceivedData);
      EXPECT_EQ(w.uart.Read(kUartRbr), 'b');
      EXPECT_EQ(w.uart.Read(kUartIir), kIirNone);
    }
    w.pic.Write(kPicCommand, kPicEoi);
    EXPECT_EQ(w.pic.Pending(), -1);
    if (c.readEverything) w.Receive('c');
    EXPECT_EQ(w.pic.Pending() == kCom1Irq, c.askedAgain);
  }
}

}  // namespace
