// The host's end of the bare PC's channel, fed the frames a kernel sends:
// however the stream is cut into reads, whatever came before the kernel's
// start, a file takes its name only when committed, an aborted or
// unfinished one leaves nothing behind, and a name that leads out of the
// folder is refused. pcrun --collect takes the same frames from a serial
// device (here a pty), as from a real PC's COM2, or from a FIFO, a file or
// its standard input; it gives up on a PC that does not start within the
// boot's bound, or stays silent after its start for longer than the
// silence's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "barepc/channel_format.h"
#include "pcrun/collector.h"
#include "tests/support/child_process.h"
#include "tests/support/expected_output.h"
#include "tests/support/run_program.h"

using namespace testing_support;

namespace {

std::string Frame(uint8_t kind, const std::string& payload) {
  return std::string(1, static_cast<char>(kind)) + static_cast<char>(payload.size() & 0xFF) +
         static_cast<char>(payload.size() >> 8) + payload;
}
std::string FileFrame(uint8_t kind, int number, const std::string& text) {
  return Frame(kind, std::string(1, static_cast<char>(number)) + text);
}
const std::string kStart = Frame(barepc::channel::kStart, barepc::channel::kStartText);
const std::string kPicture = Blob(70000, 7);  // more than one frame holds

// A picture sent as the kernel sends it: open, data in frames of at most
// kMaxPayload bytes, then commit or abort (or neither).
std::string Sent(int number, const std::string& name, const std::string& content, char end) {
  std::string s = FileFrame(barepc::channel::kOpen, number, "." + name + ".XXXXXX");
  for (size_t at = 0; at < content.size(); at += barepc::channel::kMaxPayload - 1) {
    s += FileFrame(barepc::channel::kData, number, content.substr(at, barepc::channel::kMaxPayload - 1));
  }
  if (end == 'c') s += FileFrame(barepc::channel::kCommit, number, name);
  if (end == 'a') s += FileFrame(barepc::channel::kAbort, number, "");
  return s;
}

struct Case {
  std::string name;
  std::string stream;
  size_t piece;                     // bytes per read; 0: all at once
  bool sane;                        // the collector takes it all
  std::vector<std::string> files;   // what the folder holds afterwards ("old" is there before)
  std::string picture;              // the content of pic00001.jpg
};

// The case's name, so that CTest's name for it is the same in every build.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"Committed", kStart + Sent(1, "pic00001.jpg", kPicture, 'c'), 0, true, {"old", "pic00001.jpg"}, kPicture},
    {"ByteByByte", kStart + Sent(1, "pic00001.jpg", kPicture, 'c'), 1, true, {"old", "pic00001.jpg"}, kPicture},
    {"OddReads", kStart + Sent(1, "pic00001.jpg", kPicture, 'c'), 4097, true, {"old", "pic00001.jpg"}, kPicture},
    // SeaBIOS or anything else on the port before the kernel, including
    // what looks like the beginning of the mark.
    {"NoiseBeforeStart", "boot\x53\x11" + kStart + Sent(1, "pic00001.jpg", "x", 'c'), 3, true,
     {"old", "pic00001.jpg"}, "x"},
    {"NothingBeforeStart", Sent(1, "pic00001.jpg", "x", 'c') + "no start", 0, true, {"old"}, "<missing>"},
    {"Aborted", kStart + Sent(1, "pic00001.jpg", kPicture, 'a'), 0, true, {"old"}, "<missing>"},
    {"NeverFinished", kStart + Sent(1, "pic00001.jpg", kPicture, 0), 1000, true, {"old"}, "<missing>"},
    // Two files open at once, committed in the other order.
    {"Interleaved",
     kStart + FileFrame(barepc::channel::kOpen, 1, ".a.XXXXXX") + FileFrame(barepc::channel::kOpen, 2, ".b.XXXXXX") +
         FileFrame(barepc::channel::kData, 2, "bee") + FileFrame(barepc::channel::kData, 1, "ay") +
         FileFrame(barepc::channel::kCommit, 2, "b") + FileFrame(barepc::channel::kCommit, 1, "a"),
     0, true, {"a", "b", "old"}, "<missing>"},
    {"OutOfTheFolder",
     kStart + FileFrame(barepc::channel::kOpen, 1, ".x.XXXXXX") + FileFrame(barepc::channel::kData, 1, "x") +
         FileFrame(barepc::channel::kCommit, 1, "../escaped"),
     0, false, {"old"}, "<missing>"},
    {"TemplateOutOfTheFolder", kStart + FileFrame(barepc::channel::kOpen, 1, "../x.XXXXXX"), 0, false, {"old"}, "<missing>"},
    {"UnknownFrame", kStart + Frame('?', "") + Sent(1, "pic00001.jpg", "x", 'c'), 0, false, {"old"}, "<missing>"},
};

class Collector : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    ASSERT_EQ(getcwd(home_, sizeof home_), home_);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    WriteFile("old", "an older file");
  }
  void TearDown() override {
    EXPECT_EQ(chdir(home_), 0);
    RemoveTree(dir_);
  }
  std::string dir_;
  char home_[4096];
};

TEST_P(Collector, StoresOnlyWhatIsCommitted) {
  const Case& c = GetParam();
  {
    pcrun::Collector collector;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(c.stream.data());
    const size_t piece = c.piece ? c.piece : c.stream.size();
    bool sane = true;
    for (size_t at = 0; at < c.stream.size(); at += piece) {
      sane = collector.Take(p + at, std::min(piece, c.stream.size() - at)) && sane;
    }
    EXPECT_EQ(sane, c.sane);
    EXPECT_FALSE(collector.storeFailed());
  }
  EXPECT_EQ(Names(dir_), c.files);
  EXPECT_EQ(ReadFile("pic00001.jpg"), c.picture);
  EXPECT_EQ(ReadFile("old"), "an older file");
  EXPECT_EQ(ReadFile("../escaped"), "<missing>");
  if (c.name == "Interleaved") {
    EXPECT_EQ(ReadFile("a"), "ay");
    EXPECT_EQ(ReadFile("b"), "bee");
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, Collector, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(CollectorExit, TakesTheStatusAndReplacesAnOlderFileWhole) {
  const std::string dir = MakeTempDir();
  char home[4096];
  ASSERT_EQ(getcwd(home, sizeof home), home);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  WriteFile("pic00001.jpg", "older");
  pcrun::Collector collector;
  const std::string stream = kStart + Sent(1, "pic00001.jpg", "newer", 'c') + Frame(barepc::channel::kExit, "\x03");
  EXPECT_TRUE(collector.Take(reinterpret_cast<const uint8_t*>(stream.data()), stream.size()));
  EXPECT_TRUE(collector.exited());
  EXPECT_EQ(collector.status(), 3);
  EXPECT_EQ(ReadFile("pic00001.jpg"), "newer");
  EXPECT_EQ(Names(dir), std::vector<std::string>{"pic00001.jpg"});
  EXPECT_EQ(chdir(home), 0);
  RemoveTree(dir);
}

// A pty whose slave stands for the host's serial device.
struct Pty {
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) slave = ptsname(master);
  }
  ~Pty() {
    if (master >= 0) close(master);
  }
  int master = -1;
  std::string slave;
};

class CollectFromDevice : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  void TearDown() override { RemoveTree(dir_); }

  // pcrun --collect on the pty's slave, in the test's folder.
  void Start(const std::string& timeout, const std::string& bootTimeout = "") {
    ASSERT_GE(pty_.master, 0);
    Child::Options o;
    o.dir = dir_;
    if (!timeout.empty()) o.env["PICPULL_PC_TIMEOUT"] = timeout;
    if (!bootTimeout.empty()) o.env["PICPULL_PC_BOOT_TIMEOUT"] = bootTimeout;
    ASSERT_TRUE(pcrun_.Start(PCRUN_PATH, {"--collect", pty_.slave}, o));
  }

  std::string dir_;
  Pty pty_;
  Child pcrun_;
};

TEST_F(CollectFromDevice, StoresTheFilesAndEndsWithTheStatus) {
  Start("");
  // Once it says it waits, it has the device set up: nothing sent from
  // then on is dropped.
  ASSERT_TRUE(pcrun_.Await([&] { return pcrun_.err.find("waiting for the bare PC") != std::string::npos; }, 30000))
      << pcrun_.err;
  const std::string stream = "BIOS noise" + kStart + Frame(barepc::channel::kStdout, "stored\n") +
                             Sent(1, "pic00001.jpg", kPicture, 'c') + Sent(2, "pic00002.jpg", "half", 0) +
                             Frame(barepc::channel::kExit, "\x02");
  ASSERT_EQ(write(pty_.master, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  EXPECT_EQ(pcrun_.Wait(30000), 2) << pcrun_.err;
  EXPECT_EQ(pcrun_.out, "stored\n");
  EXPECT_EQ(pcrun_.err, "pcrun: waiting for the bare PC on " + pty_.slave + " (COM2, 115200 baud, 8N1)\n");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"pic00001.jpg"});
  EXPECT_EQ(ReadFile(dir_ + "/pic00001.jpg"), kPicture);
}

// Silent after its start, with a file half-sent: the bound is the
// silence's, and the file is removed.
TEST_F(CollectFromDevice, GivesUpOnASilentDevice) {
  Start("1");
  ASSERT_TRUE(pcrun_.Await([&] { return pcrun_.err.find("waiting for the bare PC") != std::string::npos; }, 30000))
      << pcrun_.err;
  const std::string stream = kStart + FileFrame(barepc::channel::kOpen, 1, ".pic00001.jpg.XXXXXX");
  ASSERT_EQ(write(pty_.master, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  EXPECT_EQ(pcrun_.Wait(30000), 1);
  EXPECT_NE(pcrun_.err.find("pcrun: nothing came from " + pty_.slave + " for 1 s, so the run was ended"),
            std::string::npos)
      << pcrun_.err;
  EXPECT_TRUE(Names(dir_).empty());
}

// Nothing at all: the silence's bound does not run before the start, the
// boot's does.
TEST_F(CollectFromDevice, GivesUpOnAPcThatNeverStarts) {
  Start("1", "2");
  EXPECT_EQ(pcrun_.Wait(30000), 1);
  EXPECT_EQ(pcrun_.err, "pcrun: waiting for the bare PC on " + pty_.slave +
                            " (COM2, 115200 baud, 8N1)\n"
                            "pcrun: the bare PC did not start on " +
                            pty_.slave +
                            " within 2 s, so the run was ended (PICPULL_PC_BOOT_TIMEOUT sets how long it may take)\n");
  EXPECT_TRUE(Names(dir_).empty());
}

// Any readable file: $1 is a file holding the frames, $2 pcrun, run in the
// folder the files go to.
struct Source {
  std::string name;
  std::string script;
  std::string waiting;  // where pcrun says it waits
};

void PrintTo(const Source& s, std::ostream* os) { *os << s.name; }

class CollectFrom : public ::testing::TestWithParam<Source> {};

const Source kSources[] = {
    {"StandardInput", "exec \"$2\" --collect - <\"$1\"", "the standard input"},
    {"Pipe", "cat \"$1\" | \"$2\" --collect -", "the standard input"},
    // The writer comes after pcrun has opened the FIFO and waits.
    {"Fifo", "mkfifo ../fifo; (sleep 0.3; cat \"$1\" >../fifo) & exec \"$2\" --collect ../fifo", "../fifo"},
    {"File", "exec \"$2\" --collect \"$1\"", "STREAM"},
};

TEST_P(CollectFrom, AnyReadableFile) {
  const Source& s = GetParam();
  const std::string top = MakeTempDir();
  const std::string dir = top + "/work", stream = top + "/stream";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  WriteFile(stream, kStart + Frame(barepc::channel::kStdout, "stored\n") + Sent(1, "pic00001.jpg", kPicture, 'c') +
                        Sent(2, "pic00002.jpg", "half", 0) + Frame(barepc::channel::kExit, "\x02"));
  RunOptions o;
  o.dir = dir;
  const RunResult r = RunProgram("/bin/sh", {"-c", s.script, "sh", stream, PCRUN_PATH}, o);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "stored\n");
  EXPECT_EQ(r.err, "pcrun: waiting for the bare PC on " + (s.waiting == "STREAM" ? stream : s.waiting) + "\n");
  EXPECT_EQ(Names(dir), std::vector<std::string>{"pic00001.jpg"});
  EXPECT_EQ(ReadFile(dir + "/pic00001.jpg"), kPicture);
  RemoveTree(top);
}

INSTANTIATE_TEST_SUITE_P(Sources, CollectFrom, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<Source>& info) { return info.param.name; });

struct Refusal {
  std::string name;
  std::string path;
  std::string err;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class CollectFromNoDevice : public ::testing::TestWithParam<Refusal> {};

const Refusal kRefusals[] = {
    {"Missing", "/nonexistent/ttyS9", "pcrun: cannot open /nonexistent/ttyS9: No such file or directory\n"},
    {"Folder", "/", "pcrun: cannot collect from /: Is a directory\n"},
    // A file that ends before the exit frame.
    {"EndsAtOnce", "/dev/null",
     "pcrun: waiting for the bare PC on /dev/null\npcrun: /dev/null ended before the bare PC's exit status\n"},
};

TEST_P(CollectFromNoDevice, SaysWhy) {
  RunOptions o;
  const RunResult r = RunProgram(PCRUN_PATH, {"--collect", GetParam().path}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(Paths, CollectFromNoDevice, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// The camera and the emulator pcrun starts get exactly the standard
// descriptors: stubs in their place list what they hold (ls's own look at
// /proc/self/fd aside).
TEST(PcrunChildren, GetOnlyTheStandardDescriptors) {
  const std::string dir = MakeTempDir();
  // Each lists what its shell was handed; the camera's then says its line
  // (a path), and both keep their standard output open a while, as the
  // real ones do: pcrun ends the machine once it closes.
  WriteFile(dir + "/camsim", "#!/bin/sh\nls -l /proc/self/fd >\"$FDS/camsim.fds\"\necho /dev/null\nexec sleep 10\n");
  WriteFile(dir + "/qemu", "#!/bin/sh\nls -l /proc/self/fd >\"$FDS/qemu.fds\"\nexec sleep 1\n");
  chmod((dir + "/camsim").c_str(), 0755);
  chmod((dir + "/qemu").c_str(), 0755);
  WriteFile(dir + "/kernel", "");
  RunOptions o;
  o.dir = dir;
  o.env["FDS"] = dir;
  o.env["PICPULL_PC_BOOT_TIMEOUT"] = "5";
  RunProgram(PCRUN_PATH, {"--kernel", dir + "/kernel", "--camsim", dir + "/camsim", "--qemu", dir + "/qemu", "--",
                          "picpull57"},
             o);
  for (const char* name : {"camsim", "qemu"}) {
    SCOPED_TRACE(name);
    const std::string listing = ReadFile(dir + "/" + name + ".fds");
    ASSERT_NE(listing, "<missing>");
    std::vector<std::string> fds;
    size_t begin = 0;
    for (size_t end; (end = listing.find('\n', begin)) != std::string::npos; begin = end + 1) {
      const std::string line = listing.substr(begin, end - begin);
      const size_t arrow = line.find(" -> ");
      if (arrow == std::string::npos || line.find("/proc/", arrow) == arrow + 4) continue;
      const size_t space = line.rfind(' ', arrow - 1);
      fds.push_back(line.substr(space + 1, arrow - space - 1));
    }
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << listing;
  }
  RemoveTree(dir);
}

}  // namespace
