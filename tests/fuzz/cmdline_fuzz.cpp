// libFuzzer target: the command line, as NUL-separated words (see
// cmdline_harness.h). A scan that breaks a rule aborts.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/cmdline_harness.h"

namespace {
// A copy of the standard error stream taken before the fuzzer closes it
// (-close_fd_mask), for the harness's own report.
FILE* g_report = stderr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int fd = dup(2);
  if (FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr) g_report = f;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string violation = fuzzing::CheckCommandLine(data, size);
  if (!violation.empty()) {
    fprintf(g_report, "cmdline fuzz: %s\n", violation.c_str());
    fflush(g_report);
    std::abort();
  }
  return 0;
}
