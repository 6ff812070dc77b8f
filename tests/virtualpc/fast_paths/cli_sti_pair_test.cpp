// An STI right after its CLI, on the real clock: the pair on its own (it
// follows only with the clock where the CLI left it), and on a machine,
// where such an STI is taken at the CLI's time and any call between them
// has the STI read the host's clock again, as it does without the fast
// paths.
#include <gtest/gtest.h>

#include "host/host.h"
#include "platform/cpu.h"
#include "platform/io.h"
#include "virtualpc/fast_paths/cli_sti_pair.h"
#include "virtualpc/machine.h"

using virtualpc::CliStiPair;
using wire::Nanos;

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
  const Nanos until = host::HostMonotonicNs() + ns;
  while (host::HostMonotonicNs() < until) {
  }
}

constexpr Nanos kSpin = 2'000'000;

// A machine on the real clock with its fast paths, whatever
// PICPULL_FAST_PATHS says, unless a case starts one without them.
class CliStiOnTheRealClock : public ::testing::Test {
 protected:
  void SetUp() override { Start(true); }
  void TearDown() override { virtualpc::StartMachine({}); }
  static void Start(bool fastPaths) {
    virtualpc::MachineOptions o;
    o.clock = virtualpc::ClockKind::kReal;
    o.fastPaths = fastPaths;
    virtualpc::StartMachine(std::move(o));
  }
};

TEST_F(CliStiOnTheRealClock, AnStiRightAfterItsCliIsTakenAtTheClisTime) {
  DisableInterrupts();
  const Nanos cli = virtualpc::MachineTime();
  SpinHost(kSpin);
  EnableInterrupts();
  EXPECT_EQ(virtualpc::MachineTime(), cli);
  EXPECT_TRUE(virtualpc::InterruptsEnabled());
  // The next call follows the host again.
  In(0x21);
  EXPECT_GE(virtualpc::MachineTime(), cli + kSpin);
}

TEST_F(CliStiOnTheRealClock, WithoutTheFastPathsTheStiReadsTheHost) {
  Start(false);
  DisableInterrupts();
  const Nanos cli = virtualpc::MachineTime();
  SpinHost(kSpin);
  EnableInterrupts();
  EXPECT_GE(virtualpc::MachineTime(), cli + kSpin);
}

TEST_F(CliStiOnTheRealClock, ACallBetweenThemHasTheStiReadTheHost) {
  DisableInterrupts();
  In(0x21);
  const Nanos between = virtualpc::MachineTime();
  SpinHost(kSpin);
  EnableInterrupts();
  EXPECT_GE(virtualpc::MachineTime(), between + kSpin);
}

}  // namespace
