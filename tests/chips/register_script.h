// A chip's test case as a script of register accesses and events, each
// step with what the chip must answer; the chip's tests say what each
// operation does. A failing step names its case and its place in the
// script, and a fatal one ends the script there.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace register_script {

// One step: the operation and its two operands, whose meaning the
// operation gives.
template <typename Op>
struct Step {
  Op op;
  int a = 0;
  int b = 0;
};

template <typename Op>
struct Case {
  const char* name;
  std::vector<Step<Op>> script;
};

template <typename Op>
void PrintTo(const Case<Op>& c, std::ostream* os) {
  *os << c.name;
}

// The cases of one chip, each a test named after its case.
template <typename Op>
class Runner : public ::testing::TestWithParam<Case<Op>> {
 protected:
  // Runs every step of the case through run(step).
  template <typename Run>
  void RunScript(Run run) {
    const std::vector<Step<Op>>& script = this->GetParam().script;
    for (size_t i = 0; i < script.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1));
      run(script[i]);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
};

struct CaseName {
  template <typename Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    return info.param.name;
  }
};

}  // namespace register_script
