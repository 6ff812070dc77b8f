// The quiet span on its own: a call passes only when it ends inside the
// span, the span opens only while allowed and no terminating signal came,
// and invalidating it, or barring spans, ends it at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/signals.h"
#include "virtualpc/fast_paths/quiet_span.h"

using wire::Nanos;
using virtualpc::QuietSpan;

namespace {

enum class Op {
  kAllow,       // a: allowed
  kOpen,        // a: until
  kInvalidate,
  kTerminate,   // a: the signal (0: none)
  kPass,        // a: cost, b: whether it passes; the clock must follow
};

struct Step {
  Op op;
  Nanos a = 0;
  Nanos b = 0;
};

Step Allow(bool allowed) { return {Op::kAllow, allowed}; }
Step Open(Nanos until) { return {Op::kOpen, until}; }
Step Invalidate() { return {Op::kInvalidate}; }
Step Terminate(int sig) { return {Op::kTerminate, sig}; }
Step Passes(Nanos cost) { return {Op::kPass, cost, 1}; }
Step Stops(Nanos cost) { return {Op::kPass, cost, 0}; }

struct Case {
  const char* name;
  std::vector<Step> script;  // from a new span, the clock at 100
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::vector<Case> kCases = {
    {"ShutUntilFirstOpened", {Stops(0), Allow(true), Stops(0), Stops(1000)}},
    {"NotOpenedWhileBarred", {Open(5000), Stops(0), Allow(true), Stops(0)}},
    {"PassesUpToItsEndExclusive",
     {Allow(true), Open(1100), Passes(0), Stops(1000), Passes(999), Stops(1), Open(2000), Passes(900), Stops(1)}},
    {"InvalidatingEndsIt", {Allow(true), Open(5000), Passes(1000), Invalidate(), Stops(0), Open(5000), Passes(1000)}},
    {"BarringEndsIt", {Allow(true), Open(5000), Passes(1000), Allow(false), Stops(0), Open(5000), Stops(0)}},
    {"AllowingAloneOpensNothing", {Allow(true), Open(5000), Allow(true), Stops(0)}},
    {"OpeningShutIsNoSpan", {Allow(true), Open(QuietSpan::kShut), Stops(0)}},
    {"NoneAfterATerminatingSignal",
     {Allow(true), Terminate(15), Open(5000), Stops(0), Terminate(0), Open(5000), Passes(0)}},
    {"ASpanInThePastPassesNothing", {Allow(true), Open(50), Stops(0)}},
};

class QuietSpanScript : public ::testing::TestWithParam<Case> {};

TEST_P(QuietSpanScript, PassesExactlyInsideTheSpan) {
  QuietSpan span;
  Nanos now = 100;
  const std::vector<Step>& script = GetParam().script;
  for (size_t i = 0; i < script.size(); ++i) {
    const Step& s = script[i];
    SCOPED_TRACE("step " + std::to_string(i + 1));
    switch (s.op) {
      case Op::kAllow:
        span.Allow(s.a != 0);
        break;
      case Op::kOpen:
        span.Open(s.a);
        break;
      case Op::kInvalidate:
        span.Invalidate();
        break;
      case Op::kTerminate:
        host::g_terminate = static_cast<int>(s.a);
        break;
      case Op::kPass: {
        const Nanos before = now;
        EXPECT_EQ(span.Pass(now, s.a), s.b != 0) << "a call of " << s.a << " ns at " << before;
        EXPECT_EQ(now, s.b != 0 ? before + s.a : before) << "the clock";
        break;
      }
    }
  }
  host::g_terminate = 0;
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(QuietSpan, QuietSpanScript, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
