// README's walk-throughs typed into /bin/sh as they stand there: from the
// top of a tree whose out/release is this build, with HOME a fresh folder.
// They hold only while every program of a build sits side by side in
// out/release/, as README runs them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/expected_output.h"
#include "tests/support/programs.h"
#include "tests/support/run_program.h"

using namespace testing_support;

namespace {

std::string Folder(const std::string& path) { return path.substr(0, path.rfind('/')); }

TEST(Readme, WalkThroughsRunAsWritten) {
  struct Case {
    const char* name;
    std::string script;   // README's lines, then what the test reads back
    std::string folder;   // where the pictures land, under the top
    bool fromHomeCard;    // the card is $HOME/pictures, else the sample card
    bool camsim;          // camsim ran in the background and said how it ended
  };
  // A pty's path in README is an example; the script takes the one camsim
  // printed. camsim runs in the background as README starts it.
  const Case cases[] = {
      {"the simulated camera",
       "mkdir pictures && cd pictures\n"
       "PICPULL_COM1=camera ../out/release/picpull115\n"
       "echo \"picpull $?\" >&2\n",
       "pictures", false, false},
      {"camsim on a pseudo-terminal",
       "out/release/camsim card=$HOME/pictures >camsim.out &\n"
       "while [ ! -s camsim.out ] && kill -0 $! 2>/dev/null; do sleep 0.1; done\n"
       "mkdir copy && cd copy\n"
       "PICPULL_COM1=$(head -n 1 ../camsim.out) ../out/release/picpull115\n"
       "echo \"picpull $?\" >&2\n"
       "kill $!\n"
       "wait $!\n"
       "echo \"camsim $?\" >&2\n",
       "copy", true, true},
      // "When a download goes wrong": a download from the simulated camera
      // stands in for the real camera's that the trace is recorded from.
      {"a download recorded, read and replayed",
       "set -e\n"
       "PICPULL_TRACE=trace.txt PICPULL_COM1=camera PICPULL_CAMERA=card=$HOME/pictures out/release/picpull115 "
       ">/dev/null 2>&1\n"
       "out/release/picpull-trace trace.txt >/dev/null\n"
       "out/release/picpull-trace --summary trace.txt >/dev/null\n"
       "out/release/picpull-trace --check trace.txt\n"
       "mkdir replay && cd replay\n"
       "PICPULL_COM1=camera PICPULL_CAMERA=replay=../trace.txt ../out/release/picpull115\n"
       "echo \"picpull $?\" >&2\n",
       "replay", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string top = MakeTempDir();
    const std::string home = top + "/home";
    ASSERT_EQ(mkdir((top + "/out").c_str(), 0755), 0);
    ASSERT_EQ(symlink(Folder(kPicpull115).c_str(), (top + "/out/release").c_str()), 0);
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((home + "/pictures").c_str(), 0755), 0);
    std::vector<std::string> pictures, thumbnails;
    WriteBlobCard(home + "/pictures", {3000, 20000}, {}, &pictures, &thumbnails);

    RunOptions o;
    o.dir = top;
    o.env["HOME"] = home;
    const RunResult r = RunProgram("/bin/sh", {"-c", c.script}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("picpull 0\n"), std::string::npos) << r.err;
    const std::string folder = top + "/" + c.folder;
    const std::vector<std::string> names = Names(folder);
    if (c.camsim) {
      EXPECT_NE(r.err.find("camsim 0\n"), std::string::npos) << r.err;
    }
    if (c.fromHomeCard) {
      ASSERT_EQ(names, (std::vector<std::string>{PicName(1), PicName(2)})) << r.out;
      for (size_t i = 0; i < pictures.size(); ++i) EXPECT_EQ(ReadFile(folder + "/" + PicName(i + 1)), pictures[i]);
    } else {
      // The sample card: every picture, and nothing else (no temporary file).
      ASSERT_EQ(names.size(), 14u) << r.out;
      for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], PicName(i + 1));
    }
    RemoveTree(top);
  }
}

}  // namespace
