// An STI right after its CLI, on the real clock: the pair on its own (it
// follows only with the clock where the CLI left it), and on a machine,
// where such an STI is taken at the CLI's time and any call between them
// has the STI read the host's clock again.
#include <gtest/gtest.h>

#include "host/host.h"
#include "platform/cpu.h"
#include "platform/io.h"
#include "virtualpc/cli_sti_pair.h"
#include "virtualpc/machine.h"

using platform::CliStiPair;
using platform::Nanos;

namespace {

TEST(CliStiPair, FollowsOnlyWhileTheClockIsWhereTheCliLeftIt) {
  CliStiPair pair;
  EXPECT_FALSE(pair.Follows(5000)) << "no CLI yet";
  pair.Cleared(5000);
  EXPECT_TRUE(pair.Follows(5000));
  EXPECT_FALSE(pair.Follows(5001));
  pair.Cleared(6000);
  EXPECT_FALSE(pair.Follows(5000));
  EXPECT_TRUE(pair.Follows(6000));
}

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
