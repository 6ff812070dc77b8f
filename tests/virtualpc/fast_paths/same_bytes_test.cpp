// The machine without its fast paths (PICPULL_FAST_PATHS=off) against the
// machine with them: every download of scripts/snapshot, its trace, console
// streams, status and files, comes out byte for byte the same. The two
// snapshots run side by side.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/run_program.h"

namespace {

using testing_support::MakeTempDir;
using testing_support::RemoveTree;
using testing_support::RunOptions;
using testing_support::RunProgram;
using testing_support::RunResult;

TEST(FastPaths, SnapshotIsTheSameWithoutThem) {
  const std::string dir = MakeTempDir();
  const char* script = R"(set -e
PICPULL_FAST_PATHS=off "$0" "$1/off" "$2" >/dev/null & off=$!
"$0" "$1/on" "$2" >/dev/null
wait "$off"
diff -r "$1/on" "$1/off"
)";
  RunOptions options;
  options.timeoutSeconds = 840;
  const RunResult r = RunProgram(
      "/bin/bash", {"-c", script, PICPULL_SOURCE_DIR "/scripts/snapshot", dir, PICPULL_BUILD_DIR}, options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 4000) << r.err.substr(0, 4000);
  RemoveTree(dir);
}

}  // namespace
