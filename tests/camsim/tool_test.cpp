// camsim, and the camera inside the program, as a user meets them from a
// shell: asking camsim for help, starting it with standard descriptors
// closed, a log that cannot be written, a limit on memory, and an option
// that only one of the two takes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/support/await.h"
#include "tests/support/expected_output.h"
#include "tests/support/programs.h"
#include "tests/support/run_program.h"

using namespace testing_support;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

class CamsimTool : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempDir();
    ASSERT_FALSE(root_.empty());
    card_ = root_ + "/card";
    big_ = root_ + "/big";
    large_ = root_ + "/large";
    tooLarge_ = root_ + "/too-large";
    threeGiB_ = root_ + "/three-gib";
    work_ = root_ + "/work";
    for (const std::string& dir : {card_, big_, large_, tooLarge_, threeGiB_, work_}) mkdir(dir.c_str(), 0755);
    std::vector<std::string> pictures, thumbnails;
    WriteBlobCard(card_, {3000, 5000}, {}, &pictures, &thumbnails);
    // A JPEG of a gigabyte that takes no room on the disk: reading it into
    // memory to make its thumbnail is what a limit of a few hundred
    // megabytes refuses.
    WriteFile(big_ + "/a.jpg", Blob(1000, 1));
    WriteFile(big_ + "/huge.jpg", "\xFF\xD8");
    ASSERT_EQ(truncate((big_ + "/huge.jpg").c_str(), 1L << 30), 0);
    // A picture of half a gigabyte that is no JPEG: it has no thumbnail to
    // decode, and the camera serves it from its file. And one larger than
    // a size of 32 bits can tell.
    WriteFile(large_ + "/large.jpg", "");
    ASSERT_EQ(truncate((large_ + "/large.jpg").c_str(), 1L << 29), 0);
    WriteFile(tooLarge_ + "/huge.jpg", "");
    ASSERT_EQ(truncate((tooLarge_ + "/huge.jpg").c_str(), 5LL << 30), 0);
    // A JPEG of 3 GiB: a size the camera can tell, more than a 32-bit
    // host can hold, and more than a memory limit lets a 64-bit one.
    WriteFile(threeGiB_ + "/huge.jpg", "\xFF\xD8");
    ASSERT_EQ(truncate((threeGiB_ + "/huge.jpg").c_str(), 3LL << 30), 0);
  }
  void TearDown() override { RemoveTree(root_); }

  // Runs script with /bin/sh in the work folder, with await defined;
  // $CAMSIM, $PICPULL, $CARD, $BIG and the like name the programs and the
  // cards.
  RunResult Shell(const std::string& script, std::map<std::string, std::string> env = {}) const {
    RunOptions o;
    o.dir = work_;
    o.timeoutSeconds = 60;
    o.env = std::move(env);
    o.env["CAMSIM"] = kCamsim;
    o.env["PICPULL"] = kPicpull57;
    o.env["CARD"] = card_;
    o.env["BIG"] = big_;
    o.env["LARGE"] = large_;
    o.env["TOO_LARGE"] = tooLarge_;
    o.env["THREE_GIB"] = threeGiB_;
    return RunProgram("/bin/sh", {"-c", kAwait + script}, o);
  }

  // The failure table's rows run with a memory limit, or those without.
  void ExpectFailures(bool limitingMemory) const;

  std::string root_, card_, big_, large_, tooLarge_, threeGiB_, work_;
};

TEST_F(CamsimTool, HelpGoesToStandardOutputWithEveryOption) {
  for (const char* ask : {"--help", "-h", "card=/nowhere --help"}) {
    SCOPED_TRACE(ask);
    const RunResult r = Shell(std::string("exec \"$CAMSIM\" ") + ask);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("usage: camsim ", 0), 0u) << r.out;
    for (const char* option : {"card=DIR", "packet=N", "latency=MS", "log=FILE", "fault=KIND:WHERE", "noise=RATE",
                               "seed=N", "device=PATH", "ftdi=MS", "replay=FILE"})
      EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
  // A mistake still goes to the standard error stream, usage after it.
  const RunResult r = Shell("exec \"$CAMSIM\" help");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("camsim: camera option 'help' is not key=value\nusage: camsim ", 0), 0u) << r.err;
}

// Started with its standard descriptors closed, as cron and some scripts
// start programs, camsim has them on /dev/null: its pty, its log and the
// card's files take other numbers, and nothing meant for the console goes
// down the line or into the log.
TEST_F(CamsimTool, ClosedStandardDescriptorsAreOpenedOnDevNull) {
  const RunResult r = Shell(
      "\"$CAMSIM\" card=\"$CARD\" log=camera.log <&- >&- 2>&- & pid=$!\n"
      "has_pty() { ls -l /proc/$pid/fd 2>/dev/null | grep -q ptmx; }\n"
      "await $pid has_pty\n"
      "for fd in 0 1 2; do readlink /proc/$pid/fd/$fd; done\n"
      "ls -l /proc/$pid/fd | grep -c ptmx\n"
      "kill -TERM $pid; wait $pid; echo \"status $?\"\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "/dev/null\n/dev/null\n/dev/null\n1\nstatus 0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(work_ + "/camera.log"), "");
}

// A picture larger than the memory camsim may take loads all the same
// when it is no JPEG: its bytes are digested as they are read, and served
// from its file.
TEST_F(CamsimTool, APictureLargerThanItsMemoryLimitIsServedFromItsFile) {
  if (kAddressSanitizer) GTEST_SKIP() << "ulimit -v defeats AddressSanitizer's own reservations";
  const RunResult r = Shell(
      "ulimit -v 300000\n"
      "\"$CAMSIM\" card=\"$LARGE\" >path & pid=$!\n"
      "await $pid [ -s path ]\n"
      "kill -TERM $pid; wait $pid; echo \"status $?\"\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "status 0\n");
  EXPECT_EQ(r.err, "");
}

// Stopped by a signal, camsim ends as a service manager expects of a clean
// stop: status 0 for SIGTERM (what systemctl stop and kill send), SIGINT
// and SIGHUP, with nothing on the standard error stream, once it has put
// the line back.
TEST_F(CamsimTool, StopSignalsEndItWithStatusZero) {
  for (const char* sig : {"TERM", "INT", "HUP"}) {
    SCOPED_TRACE(sig);
    const RunResult r = Shell(
        "rm -f path; \"$CAMSIM\" card=\"$CARD\" >path & pid=$!\n"
        "await $pid [ -s path ]\n"
        "kill -" + std::string(sig) + " $pid; wait $pid; echo \"status $?\"\n");
    EXPECT_EQ(r.out, "status 0\n");
    EXPECT_EQ(r.err, "");
  }
}

// The same at any moment of its start: here while it loads a card whose
// gigabyte JPEG it reads whole to make a thumbnail, before it has a line.
// The signal goes once camsim has that file open, and then a while later:
// before its first instruction a background job's SIGINT is ignored, and
// a start slowed by a sanitizer or an emulator outlasts any fixed delay.
TEST_F(CamsimTool, StopSignalsWhileItLoadsEndItWithStatusZero) {
  for (const char* sig : {"TERM", "INT", "HUP"})
    for (const char* after : {"0", "0.05", "0.2"}) {
      SCOPED_TRACE(std::string(sig) + " " + after + " s after it opened the picture");
      const RunResult r = Shell("\"$CAMSIM\" card=\"$BIG\" >/dev/null & pid=$!\n"
                                "await $pid sh -c 'ls -l /proc/$1/fd 2>/dev/null | grep -q huge.jpg' - $pid\n"
                                "sleep " + std::string(after) + "; kill -" + sig + " $pid; wait $pid; echo \"status $?\"\n");
      EXPECT_EQ(r.out, "status 0\n");
      EXPECT_EQ(r.err, "");
    }
}

// A card folder whose name holds a comma: \, in the option, for the camera
// inside the program and for camsim, alone or beside other options.
TEST_F(CamsimTool, ACardFolderWithACommaInItsName) {
  const std::string card = root_ + "/2024,summer";
  mkdir(card.c_str(), 0755);
  std::vector<std::string> pictures, thumbnails;
  WriteBlobCard(card, {3000, 5000}, {}, &pictures, &thumbnails);
  const std::string option = "card=" + root_ + "/2024\\,summer";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"camera", "PICPULL_COM1=camera PICPULL_CAMERA=\"$OPTION\" exec \"$PICPULL\""},
      {"camera_beside_others", "PICPULL_COM1=camera PICPULL_CAMERA=\"packet=512,$OPTION,latency=0\" exec \"$PICPULL\""},
      {"camsim",
       "rm -f ../path; \"$CAMSIM\" \"$OPTION\" packet=512 >../path & pid=$!\n"
       "await $pid [ -s ../path ]\n"
       "PICPULL_COM1=$(head -n 1 ../path) \"$PICPULL\"; status=$?\n"
       "kill $pid; wait $pid || exit 9; exit $status\n"},
  };
  for (const auto& [name, script] : cases) {
    SCOPED_TRACE(name);
    RemoveTree(work_);
    mkdir(work_.c_str(), 0755);
    const RunResult r = Shell(script, {{"OPTION", option}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Names(work_), (std::vector<std::string>{"pic00001.jpg", "pic00002.jpg"})) << r.out << r.err;
    for (size_t i = 0; i < pictures.size(); ++i)
      EXPECT_EQ(ReadFile(work_ + "/pic0000" + std::to_string(i + 1) + ".jpg"), pictures[i]);
  }
}

struct Failure {
  const char* name;
  std::string script;
  bool limitsMemory;        // ulimit -v: a test of its own (below)
  std::string out;          // the standard output, exactly
  std::string err;          // the standard error stream ends with this
};

// Each ends with status 1 and says why, and leaves no file behind.
void CamsimTool::ExpectFailures(bool limitingMemory) const {
  const std::string logFull = "camera log /dev/full: No space left on device\n";
  const std::string hugeNoMemory = "cannot read " + big_ + "/huge.jpg: Cannot allocate memory\n";
  const std::vector<Failure> cases = {
      {"CamsimHelpOnAFullDisk", "exec \"$CAMSIM\" --help >/dev/full", false, "",
       "camsim: write error on standard output: No space left on device\n"},
      // The first thing camsim logs is a stray byte on the line.
      {"CamsimLogCannotBeWritten",
       "timeout 30 \"$CAMSIM\" card=\"$CARD\" log=/dev/full >path & pid=$!\n"
       "await $pid [ -s path ]\n"
       "printf A >\"$(head -n 1 path)\"\n"
       "wait $pid\n",
       false, "", "camsim: " + logFull},
      {"CamsimUnderAMemoryLimit", "ulimit -v 300000; exec \"$CAMSIM\" card=\"$BIG\"", true, "",
       "camsim: " + hugeNoMemory},
      // The camera inside the program: the fault's note is the first line
      // of its log, in the middle of picture 1, before its first dot. The
      // standard output's line is ended first; the standard error stream
      // was at a line's start.
      {"CameraLogCannotBeWritten",
       "PICPULL_COM1=camera PICPULL_CAMERA=card=\"$CARD\",log=/dev/full,fault=checksum:1.1 exec \"$PICPULL\" -t 1",
       false, kSwitch + "This Camedia has 2 pages \n001 / 002 size = 00003000 \n", logFull},
      {"CameraUnderAMemoryLimit",
       "ulimit -v 300000; PICPULL_COM1=camera PICPULL_CAMERA=card=\"$BIG\" exec \"$PICPULL\"", true, "",
       "PICPULL_CAMERA: " + hugeNoMemory},
      {"CamsimGivenAPictureOfThreeGiB", "ulimit -v 300000; exec \"$CAMSIM\" card=\"$THREE_GIB\"", true, "",
       "camsim: cannot read " + threeGiB_ + "/huge.jpg: Cannot allocate memory\n"},
      {"CameraGivenAPictureOfThreeGiB",
       "ulimit -v 300000; PICPULL_COM1=camera PICPULL_CAMERA=card=\"$THREE_GIB\" exec \"$PICPULL\"", true, "",
       "PICPULL_CAMERA: cannot read " + threeGiB_ + "/huge.jpg: Cannot allocate memory\n"},
      {"CamsimGivenAPictureLargerThanItsSizeCanTell", "exec \"$CAMSIM\" card=\"$TOO_LARGE\"", false, "",
       "camsim: cannot read " + tooLarge_ + "/huge.jpg: File too large\n"},
      {"CameraGivenCamsimsDevice",
       "PICPULL_COM1=camera PICPULL_CAMERA=card=\"$CARD\",device=/dev/ttyUSB0 exec \"$PICPULL\"", false, "",
       "PICPULL_CAMERA: camera option 'device=/dev/ttyUSB0' is camsim's own: the camera inside the program is on "
       "no device (run camsim device=/dev/ttyUSB0 to serve one)\n"},
  };
  for (const Failure& c : cases) {
    if (c.limitsMemory != limitingMemory) continue;
    SCOPED_TRACE(c.name);
    RemoveTree(work_);
    mkdir(work_.c_str(), 0755);
    const RunResult r = Shell(c.script);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(r.err.size() >= c.err.size() && r.err.compare(r.err.size() - c.err.size(), c.err.size(), c.err) == 0)
        << r.err;
    std::vector<std::string> left = Names(work_);
    left.erase(std::remove(left.begin(), left.end(), "path"), left.end());
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}

TEST_F(CamsimTool, FailuresEndWithAMessageAndStatusOne) { ExpectFailures(false); }

// Under ulimit -v, which neither AddressSanitizer's own reservations nor
// qemu-arm's reservation of the guest's address space fit in (label
// no_qemu_user).
TEST_F(CamsimTool, FailuresUnderAMemoryLimitEndWithAMessageAndStatusOne) {
  if (kAddressSanitizer) GTEST_SKIP() << "ulimit -v defeats AddressSanitizer's own reservations";
  ExpectFailures(true);
}

}  // namespace
