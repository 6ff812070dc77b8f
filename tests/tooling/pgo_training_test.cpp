// The training runs of the profile-guided release build (cmake/pgo_train.cmake),
// run as the build runs them: cmake -P, one step at a time. A run must
// download the sample card on the virtual clock whatever the caller's
// environment says, leave nothing outside the training folder, and a run
// that fails must fail the build with the program's own message and make
// the next build start again from an empty profile.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/run_program.h"

using namespace testing_support;

namespace {

// CMake wraps a message's lines; the text is compared with its blanks and
// line ends made single blanks.
std::string Words(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\t';
    if (!blank) out += c;
    else if (!out.empty() && out.back() != ' ') out += ' ';
  }
  return out;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class PgoTraining : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = MakeTempDir();
    dir_ = top_ + "/training";
    elsewhere_ = top_ + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere_.c_str(), 0755), 0);
  }
  void TearDown() override { RemoveTree(top_); }

  RunResult Step(const std::vector<std::string>& defines, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = {"-DDIR=" + dir_};
    args.insert(args.end(), defines.begin(), defines.end());
    args.push_back("-P");
    args.push_back(PICPULL_PGO_TRAIN_SCRIPT);
    RunOptions options;
    options.dir = elsewhere_;
    options.env = std::move(env);
    options.timeoutSeconds = 300;
    return RunProgram(PICPULL_CMAKE, args, options);
  }

  std::string top_, dir_, elsewhere_;
};

// The environment a developer's shell may hold: another camera (one that
// never answers), the real clock, keys, a trace. The training ignores all
// of it; the trace file in particular must never appear.
TEST_F(PgoTraining, RunsDownloadTheSampleCardWhateverTheEnvironmentSays) {
  ASSERT_EQ(Step({"-DSTEP=clear"}).status, 0);
  ASSERT_TRUE(Exists(dir_ + "/cleared.stamp"));
  const std::map<std::string, std::string> hostile = {
      {"PICPULL_COM1", "/dev/null"},
      {"PICPULL_CAMERA", "fault=deaf"},
      {"PICPULL_CLOCK", "real"},
      {"PICPULL_KEYS", "1ms:^C"},
      {"PICPULL_TRACE", elsewhere_ + "/trace"},
  };
  for (const char* mode : {"pictures", "thumbnails"}) {
    SCOPED_TRACE(mode);
    RunResult r = Step({"-DSTEP=run", std::string("-DPROGRAM=") + PICPULL115_PATH, std::string("-DMODE=") + mode},
                       hostile);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string run = dir_ + "/run/picpull115-" + mode;
    EXPECT_TRUE(Exists(run + "/done.stamp"));
    EXPECT_FALSE(Exists(run + "/files")) << "the downloaded files are removed";
    EXPECT_NE(ReadFile(run + "/out"), "<missing>");
  }
  EXPECT_FALSE(Exists(elsewhere_ + "/trace"));
  EXPECT_EQ(rmdir(elsewhere_.c_str()), 0) << "nothing is left in the caller's folder";
}

// Each way a run can fail: the build stops with a message naming the run,
// and the clear step's stamp is gone, so the next build empties the
// profile and trains every program again.
TEST_F(PgoTraining, AFailedRunFailsTheBuildAndStartsTheNextTrainingAfresh) {
  const std::string failing = top_ + "/failing";
  WriteFile(failing, "#!/bin/sh\necho 'no camera here' >&2\nexit 3\n");
  ASSERT_EQ(chmod(failing.c_str(), 0755), 0);
  struct Case {
    std::string name;
    std::vector<std::string> defines;
    std::vector<std::string> says;
  };
  const std::vector<Case> cases = {
      {"status",
       {"-DSTEP=run", "-DPROGRAM=" + failing, "-DMODE=thumbnails"},
       {"training run failed: failing -T", "ended with 3", "no camera here"}},
      {"nothing stored",
       {"-DSTEP=run", "-DPROGRAM=/bin/true", "-DMODE=pictures"},
       {"training run failed: true", "ended with 0, 0 files stored"}},
      {"no program", {"-DSTEP=run", "-DPROGRAM=" + top_ + "/missing", "-DMODE=pictures"}, {"training run failed"}},
      {"no profile", {"-DSTEP=finish"}, {"left no profile"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Step({"-DSTEP=clear"}).status, 0);
    RunResult r = Step(c.defines);
    EXPECT_NE(r.status, 0);
    const std::string err = Words(r.err);
    for (const std::string& s : c.says) EXPECT_NE(err.find(s), std::string::npos) << s << " in\n" << r.err;
    EXPECT_FALSE(Exists(dir_ + "/cleared.stamp"));
  }
}

}  // namespace
