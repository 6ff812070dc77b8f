// libFuzzer target: everything the camera sends, from the fuzzer's input
// (the encoding is in camera_harness.h). A run that breaks one of the
// harness's rules aborts, which the fuzzer records as a crash.
//
// The harness works in a folder of its own and changes into it for each
// run: give the fuzzer absolute paths for -artifact_prefix, or a crash
// found mid-run is written into that folder.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/camera_harness.h"

namespace {
// A copy of the standard error stream taken before the fuzzer closes it
// (-close_fd_mask), for the harness's own report.
FILE* g_report = stderr;
}  // namespace

// The sanitizer's settings for this fuzzer, under whatever ASAN_OPTIONS
// says. An input may make the program allocate a picture buffer of up to
// 2 GB, whose shadow (an eighth of it) is written when it is mapped and
// again when it is freed: in huge pages that costs a fraction of the page
// faults. Memory freed is kept rather than given back to the system every
// few seconds, since the next runs take it again at once.
extern "C" const char* __asan_default_options() {
  return "no_huge_pages_for_shadow=0:clear_shadow_mmap_threshold=4294967296:allocator_release_to_os_interval_ms=-1";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int fd = dup(2);
  if (FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr) g_report = f;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzzing::CameraRun run = fuzzing::RunCameraInput(data, size);
  if (!run.violation.empty()) {
    fprintf(g_report, "camera fuzz: %s (exit status %d at %lld ms of machine time)\n", run.violation.c_str(),
            run.status, static_cast<long long>(run.machineTime / 1'000'000));
    fflush(g_report);
    std::abort();
  }
  return 0;
}
