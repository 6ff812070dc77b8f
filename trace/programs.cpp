#include "trace/programs.h"

#include <cstdint>

#include "camera/protocol.h"

// Each configuration declares the same names in namespace build: included
// here inside a namespace of its own, each becomes p57::build and so on.
// The quirk: each opens with #include <cstdint>, which inside a namespace
// would declare the standard types there; <cstdint>, included above first,
// makes those includes do nothing. build/config.h is not included in this
// file, so that none of the three is already spent by its #pragma once.
namespace p57 {
#include "build/picpull57.h"
}
namespace p115 {
#include "build/picpull115.h"
}
namespace p38 {
#include "build/picpull38.h"
}

namespace trace {

namespace {

constexpr uint8_t ValueOf(uint32_t baud) {
  for (uint8_t v = 3; v < sizeof kSpeedValueBaud / sizeof kSpeedValueBaud[0]; ++v)
    if (kSpeedValueBaud[v] == baud) return v;
  return 0;
}

// StepDelay(n) pauses n x 10 ms.
constexpr int64_t kStepUnitUs = 10000;

}  // namespace

const Program kPrograms[kProgramCount] = {
    {"picpull57", p57::build::kTargetBaud, ValueOf(p57::build::kTargetBaud), p57::build::kStepDelay * kStepUnitUs},
    {"picpull115", p115::build::kTargetBaud, ValueOf(p115::build::kTargetBaud),
     p115::build::kStepDelay * kStepUnitUs},
    {"picpull38", p38::build::kTargetBaud, ValueOf(p38::build::kTargetBaud), p38::build::kStepDelay * kStepUnitUs},
};

const Program* ProgramForSpeedValue(uint8_t value) {
  for (const Program& p : kPrograms)
    if (p.targetValue == value) return &p;
  return nullptr;
}

int64_t ShortestStepUs() {
  int64_t s = kPrograms[0].stepUs;
  for (const Program& p : kPrograms) s = p.stepUs < s ? p.stepUs : s;
  return s;
}

int64_t LongestStepUs() {
  int64_t s = kPrograms[0].stepUs;
  for (const Program& p : kPrograms) s = p.stepUs > s ? p.stepUs : s;
  return s;
}

}  // namespace trace
