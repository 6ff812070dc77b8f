// How far a handler's calls go quietly on the real clock: up to the host's
// time last read (inclusive) and short of the device's next read, and not
// at all without a paced device or while a wait's read is still to come.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "virtualpc/fast_paths/catch_up_span.h"
#include "virtualpc/fast_paths/quiet_span.h"

using virtualpc::CatchUpSpan;
using wire::Nanos;
using virtualpc::QuietSpan;

namespace {

struct Case {
  const char* name;
  bool paced;
  bool readWhenDue;
  Nanos hostSeen;
  Nanos nextRead;
  Nanos until;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::vector<Case> kCases = {
    {"UpToTheHostsTimeInclusive", true, true, 5000, 9000, 5001},
    {"ShortOfTheNextRead", true, true, 9000, 7000, 7000},
    {"ReadDueAtTheHostsTimeItself", true, true, 7000, 7000, 7000},
    {"NoneWithoutAPacedDevice", false, true, 5000, 9000, QuietSpan::kShut},
    {"NoneWhileAWaitsReadIsToCome", true, false, 5000, 9000, QuietSpan::kShut},
};

class CatchUpSpanCases : public ::testing::TestWithParam<Case> {};

TEST_P(CatchUpSpanCases, EndsWhereTheClockWouldLookAtTheHost) {
  const Case& c = GetParam();
  EXPECT_EQ(CatchUpSpan::Until(c.paced, c.readWhenDue, c.hostSeen, c.nextRead), c.until);
}

// A call passes the span exactly when the clock would move by its cost
// alone: it ends no later than the host's time and before the next read.
TEST(CatchUpSpan, PassesExactlyTheCallsThatOnlyMoveTheClock) {
  const Nanos hostSeen = 50'000;
  const Nanos nextRead = 60'000;
  QuietSpan span;
  span.Allow(true);
  for (const Nanos readAt : {hostSeen - 2000, hostSeen, hostSeen + 2000}) {
    span.Open(CatchUpSpan::Until(true, true, hostSeen, readAt + (nextRead - hostSeen)));
    for (Nanos now = hostSeen - 3000; now <= hostSeen + 1000; now += 500) {
      for (const Nanos cost : {Nanos{0}, Nanos{1000}}) {
        const Nanos target = now + cost;
        const bool onlyMoves = target <= hostSeen && target < readAt + (nextRead - hostSeen);
        Nanos clock = now;
        EXPECT_EQ(span.Pass(clock, cost), onlyMoves) << "now " << now << " cost " << cost << " read at " << readAt;
        EXPECT_EQ(clock, onlyMoves ? target : now);
      }
    }
  }
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(CatchUpSpan, CatchUpSpanCases, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
