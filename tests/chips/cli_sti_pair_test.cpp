// An STI right after its CLI, on the real clock: the pair on its own (it
// follows only with the clock where the CLI left it and no interrupt taken
// between), and on a machine, where such an STI is taken at the CLI's time
// and any call between them has the STI read the host's clock again.
#include <gtest/gtest.h>

#include <vector>

#include "host/host.h"
#include "platform/cpu.h"
#include "platform/io.h"
#include "virtualpc/cli_sti_pair.h"
#include "virtualpc/machine.h"

using platform::CliStiPair;
using platform::Nanos;

namespace {

struct Case {
  const char* name;
  Nanos stiAt;
  uint64_t takenAtSti;
  bool follows;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The CLI at machine time 5000, after 7 interrupts.
const std::vector<Case> kCases = {
    {"AtOnce", 5000, 7, true},
    {"AfterTheClockMoved", 5001, 7, false},
    {"AfterAnInterrupt", 5000, 8, false},
};

class CliStiPairCases : public ::testing::TestWithParam<Case> {};

TEST_P(CliStiPairCases, FollowsOnlyWithNothingBetween) {
  const Case& c = GetParam();
  CliStiPair pair;
  EXPECT_FALSE(pair.Follows(5000, 7)) << "no CLI yet";
  pair.Cleared(5000, 7);
  EXPECT_EQ(pair.Follows(c.stiAt, c.takenAtSti), c.follows);
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Pair, CliStiPairCases, ::testing::ValuesIn(kCases), CaseName);

void SpinHost(Nanos ns) {
  const Nanos until = platform::HostMonotonicNs() + ns;
  while (platform::HostMonotonicNs() < until) {
  }
}

constexpr Nanos kSpin = 2'000'000;

class CliStiOnTheRealClock : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::MachineOptions o;
    o.clock = platform::ClockKind::kReal;
    platform::StartMachine(std::move(o));
  }
  void TearDown() override { platform::StartMachine({}); }
};

TEST_F(CliStiOnTheRealClock, AnStiRightAfterItsCliIsTakenAtTheClisTime) {
  DisableInterrupts();
  const Nanos cli = platform::MachineTime();
  SpinHost(kSpin);
  EnableInterrupts();
  EXPECT_EQ(platform::MachineTime(), cli);
  EXPECT_TRUE(platform::InterruptsEnabled());
  // The next call follows the host again.
  In(0x21);
  EXPECT_GE(platform::MachineTime(), cli + kSpin);
}

TEST_F(CliStiOnTheRealClock, ACallBetweenThemHasTheStiReadTheHost) {
  DisableInterrupts();
  In(0x21);
  const Nanos between = platform::MachineTime();
  SpinHost(kSpin);
  EnableInterrupts();
  EXPECT_GE(platform::MachineTime(), between + kSpin);
}

}  // namespace
