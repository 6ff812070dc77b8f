// Signals that shells and their users send in the middle of a run, or that
// the caller ignored before starting it, on the real and the virtual
// clock, SIGKILL among them, and a pipe whose reader goes away. Every file
// a run leaves is byte-identical to the card, and no temporary file is
// left.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/expected_output.h"
#include "tests/support/programs.h"
#include "tests/support/run_program.h"
#include "tests/system/shell_fixture.h"

namespace shell_test {
namespace {

// Sent in the middle of picture 2, on the real clock. A signal the shell
// ignored before starting the program stays ignored, and the run stores
// the whole card; any other that ends the program by default ends it by
// that signal, after the same cleanup as SIGTERM.
TEST_F(Shell, SignalsInTheMiddleOfAPicture) {
  struct Case {
    std::string name;
    std::string trap;  // what the shell ignores
    int sig;
    int status;
  };
  const std::vector<Case> cases = {
      {"hup_ignored", "trap '' HUP", SIGHUP, 0},      // nohup
      {"int_ignored", "trap '' INT", SIGINT, 0},      // a script's background job
      {"term_ignored", "trap '' TERM", SIGTERM, 0},
      {"quit_ignored", "trap '' QUIT", SIGQUIT, 0},
      {"pipe_ignored", "trap '' PIPE", SIGPIPE, 0},
      {"hup", "", SIGHUP, 128 + SIGHUP},
      {"quit", "", SIGQUIT, 128 + SIGQUIT},
      {"pipe", "", SIGPIPE, 128 + SIGPIPE},
      {"usr1", "", SIGUSR1, 128 + SIGUSR1},
      {"alrm", "", SIGALRM, 128 + SIGALRM},
      {"xcpu", "", SIGXCPU, 128 + SIGXCPU},
  };
  // All at once, each in its own folder: a few seconds in all.
  std::vector<std::unique_ptr<Child>> runs;
  std::vector<std::string> works;
  for (const Case& c : cases) {
    works.push_back(Work(c.name));
    Child::Options o;
    o.dir = works.back();
    o.env = Env(kPicpull115);
    o.env["PICPULL_CLOCK"] = "real";
    const std::string script = (c.trap.empty() ? "" : c.trap + "; ") + "ulimit -c 0; exec \"$PICPULL\"";
    runs.push_back(std::make_unique<Child>());
    ASSERT_TRUE(runs.back()->Start("/bin/sh", {"-c", script}, o)) << c.name;
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    Child& run = *runs[i];
    // Past picture 1's dots: picture 2 is on its way.
    ASSERT_TRUE(run.Await([&] { return Dots(run.err) > 21; }, 30000)) << cases[i].name << "\n" << run.err;
    run.Signal(cases[i].sig);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runs[i]->Wait(30000), c.status) << runs[i]->err;
    if (c.status == 0) {
      EXPECT_EQ(runs[i]->out, RangeOut());
      ExpectPicturesIn(works[i], {1, 2, 3});
    } else {
      // Picture 2 too, if the signal came late.
      ExpectOnlyWholePictures(works[i], {1});
    }
  }
}

// The same on the virtual clock, where nearly every platform call only
// moves the clock: a signal in the middle of a picture still ends the run
// at once, by that signal, with only whole pictures stored. The second
// picture is large enough to be under way for a while of host time.
class VirtualClockShell : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    MakeCard({3000, 6'000'000, 3000});
  }
};

TEST_F(VirtualClockShell, SignalsInTheMiddleOfAPicture) {
  // One after the other: a run left waiting for its turn would be over.
  for (int sig : {SIGTERM, SIGHUP, SIGUSR1}) {
    SCOPED_TRACE(sig);
    // Once picture 1 is stored the run is stopped, and the signal is sent
    // while it is stopped: if picture 2 had not reached its file by then
    // (its temporary file, made before its data is asked for, is still
    // empty: the picture is written only once it is all in memory), the
    // signal comes in the middle of its transfer however long this process
    // took to look. (The console's dots come at a line's end, so only the
    // files tell where the run is.) On a busy host a fast build can be
    // further on by then; that run is tried again.
    const std::vector<std::string> first = {PicName(1)};
    const auto picture2NotWritten = [&first](const std::string& work) {
      std::vector<std::string> names;
      for (const std::string& n : Names(work)) {
        struct stat st;
        if (n[0] == '.' && stat((work + "/" + n).c_str(), &st) == 0 && st.st_size == 0) continue;
        names.push_back(n);
      }
      return names == first;
    };
    for (int attempt = 1;; ++attempt) {
      const std::string work = Work("sig" + std::to_string(sig) + "-" + std::to_string(attempt));
      Child::Options o;
      o.dir = work;
      o.env = {{"PICPULL", kPicpull115}, {"PICPULL_COM1", "camera"}, {"PICPULL_CAMERA", "card=" + card_}};
      Child run;
      ASSERT_TRUE(run.Start("/bin/sh", {"-c", "ulimit -c 0; exec \"$PICPULL\""}, o));
      const auto stored = [&] {
        const std::vector<std::string> names = Names(work);
        return std::find(names.begin(), names.end(), PicName(1)) != names.end();
      };
      ASSERT_TRUE(run.Await(stored, 30000)) << run.err;
      run.Signal(SIGSTOP);
      // Left waitable: the run's end is still collected as before.
      siginfo_t info{};
      ASSERT_EQ(waitid(P_PID, run.pid(), &info, WSTOPPED | WEXITED | WNOWAIT), 0) << strerror(errno);
      ASSERT_EQ(info.si_code, CLD_STOPPED) << "the run ended before it could be stopped";
      if (!picture2NotWritten(work)) {
        run.Signal(SIGKILL);
        run.Wait(30000);
        ASSERT_LT(attempt, 5) << "every run had picture 2 in its file before it could be stopped";
        continue;
      }
      run.Signal(sig);
      run.Signal(SIGCONT);
      EXPECT_EQ(run.Wait(30000), 128 + sig) << run.err;
      // Nothing of picture 2, not even a temporary file.
      EXPECT_EQ(Names(work), first) << "the run went on after the signal";
      ExpectOnlyWholePictures(work, {1});
      break;
    }
  }
}

// SIGKILL (or a power cut) in the middle of picture 2, on the real clock:
// nothing runs to clean up, and yet the folder holds only what was stored
// and an older picture 2 as it was, where files have no name until they
// are whole. A run after it stores the whole card and leaves nothing
// else. Where files are named from the start, the killed run leaves the
// one of picture 2 behind, for good.
TEST_F(Shell, KilledInTheMiddleOfAPicture) {
  const std::string kOld = "an older picture 2";
  struct Case {
    std::string name;
    bool older;  // an older picture 2 is in the folder
  };
  const std::vector<Case> cases = {{"older_picture", true}, {"empty_folder", false}};
  std::vector<std::unique_ptr<Child>> runs;
  std::vector<std::string> works;
  for (const Case& c : cases) {
    works.push_back(Work("killed_" + c.name));
    if (c.older) WriteFile(works.back() + "/" + PicName(2), kOld);
    Child::Options o;
    o.dir = works.back();
    o.env = Env(kPicpull115);
    o.env["PICPULL_CLOCK"] = "real";
    runs.push_back(std::make_unique<Child>());
    ASSERT_TRUE(runs.back()->Start("/bin/sh", {"-c", "ulimit -c 0; exec \"$PICPULL\" -t 3"}, o)) << c.name;
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    Child& run = *runs[i];
    ASSERT_TRUE(run.Await([&] { return Dots(run.err) > 21; }, 30000)) << cases[i].name << "\n" << run.err;
    run.Signal(SIGKILL);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string& work = works[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runs[i]->Wait(30000), 128 + SIGKILL);
    std::vector<std::string> left;
    for (const std::string& name : Names(work))
      if (name[0] == '.') left.push_back(name);
    const std::vector<std::string> older = c.older ? std::vector<std::string>{PicName(2)} : std::vector<std::string>{};
    if (UnnamedFilesIn(work)) {
      ExpectPicturesIn(work, {1}, older);
    } else {
      ASSERT_EQ(left.size(), 1u) << "the named file of picture 2";
      EXPECT_EQ(left[0].rfind("." + PicName(2) + ".", 0), 0u) << left[0];
      std::vector<std::string> also = older;
      also.push_back(left[0]);
      ExpectPicturesIn(work, {1}, also);
    }
    if (c.older) ExpectSameBytes(work + "/" + PicName(2), kOld);

    RunOptions o;
    o.dir = work;
    o.env = Env(kPicpull115);
    const RunResult again = RunProgram(kPicpull115, {"-t", "3"}, o);
    EXPECT_EQ(again.status, 0) << again.err;
    ExpectPicturesIn(work, {1, 2, 3}, left);
  }
}

// The reader of the standard output goes away: the program ends by
// SIGPIPE, and the pictures whose lines were read are stored whole (a
// head that is slow to end may let one more through). The
// first write to find the pipe gone may be a write mark, while the file is
// still under its temporary name; with a picture of 62 pieces that is the
// likely moment for head -7, which reads up to that picture's name line.
// That moment is a race with head's own end, hence the repeats.
TEST_F(Shell, ReaderOfTheOutputGoesAway) {
  const std::string card = root_ + "/big";
  mkdir(card.c_str(), 0755);
  WriteBlobCard(card, {3000, 1000000, 300000}, {}, &pictures_, &thumbnails_);
  struct Case {
    int lines;  // head -n
    int repeats;
    std::vector<int> stored;  // at least
  };
  // Lines: three of the speed switch, the count, then per picture its
  // name line and its marks.
  const std::vector<Case> cases = {{1, 1, {}}, {5, 1, {1}}, {7, 4, {1, 2}}};
  for (const Case& c : cases) {
    for (int run = 0; run < c.repeats; ++run) {
      const std::string name = "head_" + std::to_string(c.lines) + "_" + std::to_string(run);
      SCOPED_TRACE(name);
      const std::string work = Work(name);
      RunOptions o;
      o.dir = work;
      o.env = Env(kPicpull115);
      o.env["PICPULL_CAMERA"] = "card=" + card;
      const std::string status = root_ + "/" + name + ".status";
      const std::string script = "{ \"$PICPULL\" 2>/dev/null; echo $? >" + Quoted(status) + "; } | head -" +
                                 std::to_string(c.lines) + " >/dev/null";
      const RunResult r = RunProgram("/bin/sh", {"-c", script}, o);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(ReadFile(status), std::to_string(128 + SIGPIPE) + "\n");
      ExpectOnlyWholePictures(work, c.stored);
    }
  }
}

}  // namespace
}  // namespace shell_test
