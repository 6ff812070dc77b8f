// The three programs as a trace shows them: the speed value each switches
// the camera to, its line speed there and its pause between protocol steps.
#pragma once

#include <cstdint>

namespace trace {

struct Program {
  const char* name;      // "picpull57"
  uint32_t targetBaud;   // the line speed after the switch
  uint8_t targetValue;   // the speed register value that selects it
  int64_t stepUs;        // one StepDelay, in microseconds
};

inline constexpr int kProgramCount = 3;
extern const Program kPrograms[kProgramCount];

// The program whose target speed value is value, or null.
const Program* ProgramForSpeedValue(uint8_t value);

// The shortest and longest step pause of the three, for a trace that has
// not yet shown which program made it.
int64_t ShortestStepUs();
int64_t LongestStepUs();

}  // namespace trace
