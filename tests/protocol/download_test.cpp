// The three programs end to end against the simulated camera, as processes
// in a folder of their own: console output to the byte, exit status, and
// every file against the camera's card.
#include <gtest/gtest.h>

#include <algorithm>

#include "camera/protocol.h"
#include "tests/support/end_to_end.h"
#include "tests/support/expected_output.h"
#include "tests/support/programs.h"
#include "tests/support/run_program.h"
#include "tests/support/trace.h"

using namespace testing_support;

namespace {

class Download : public EndToEnd {
 protected:
  RunResult Run(const std::string& program, const std::vector<std::string>& args, const std::string& camera = "",
                RunOptions o = {}) {
    o.dir = work_;
    o.env["PICPULL_COM1"] = "camera";
    o.env["PICPULL_CAMERA"] = "card=" + card_ + (camera.empty() ? "" : "," + camera);
    o.env.emplace("PICPULL_TRACE", TracePath());
    return RunProgram(program, args, o);
  }
};

const std::vector<size_t> kTen = {100, 30000, 32768, 16384, 16385, 70000, 5000, 1, 2048, 2049};

TEST_F(Download, EveryPictureOfTwelve) {
  std::vector<size_t> sizes = kTen;
  sizes.push_back(131079);
  sizes.push_back(65536);
  MakeCard(sizes);
  const RunResult r = Run(kPicpull57, {});
  std::vector<int> all = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(r.out, RangeOut(all));
  std::string err;
  for (size_t i = 0; i < all.size(); ++i) err += kDots;
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.status, 0);
  ExpectPictures(all);
}

TEST_F(Download, RangesOnTenPictures) {
  MakeCard(kTen);
  struct Case {
    std::vector<std::string> args;
    std::vector<int> stored;
    int status;
    std::string err;  // for the failures
  };
  const std::vector<Case> cases = {
      {{"-f", "-2"}, {9, 10}, 0, ""},
      {{"-t", "-1"}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, ""},
      {{"-f", "-20"}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0, ""},  // more than there are: all
      {{"-f", "3", "-t", "4"}, {3, 4}, 0, ""},
      {{"-f", "11"}, {}, 0, ""},
      {{"-f", "4", "-t", "3"}, {}, 0, ""},
      {{"-f", "12"}, {}, 1, "start 11 is larger than all pages 10"},
      {{"-t", "11"}, {}, 1, "end 11 is larger than all pages 10"},
  };
  for (const Case& c : cases) {
    EmptyWork();
    const RunResult r = Run(kPicpull115, c.args);
    const std::string args = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << args;
    if (c.status == 0) {
      EXPECT_EQ(r.out, RangeOut(c.stored)) << args;
      std::string err;
      for (size_t i = 0; i < c.stored.size(); ++i) err += kDots;
      EXPECT_EQ(r.err, err) << args;
    } else {
      EXPECT_EQ(r.out, kSwitch + "This Camedia has 10 pages \n") << args;
      EXPECT_EQ(r.err, c.err) << args;
    }
    ExpectPictures(c.stored);
  }
}

TEST_F(Download, StartBeyondAnEndOfZeroUsesUpTheBudget) {
  MakeCard(kTen);
  const RunResult r = Run(kPicpull57, {"-f", "3", "-t", "0"});
  std::string err;
  for (int i = 0; i < 9; ++i) err += "Retry GetAPicture\n";
  EXPECT_EQ(r.err, err + "Cannot get picture \nAbort \n");
  EXPECT_EQ(r.status, 1);
  ExpectPictures({});
}

TEST_F(Download, BadPacketIsRetriedFromItsPicture) {
  MakeCard(kTen);
  // Picture 5 (16385 bytes, nine packets) fails once in its second packet.
  const RunResult r = Run(kPicpull57, {}, "fault=checksum:5.2");
  const std::string failed = "..Packet Checksum Error \n";
  std::string err = kDots + kDots + kDots + kDots + failed + "Retry GetAPicture\n";
  for (int i = 5; i <= 10; ++i) err += kDots;
  EXPECT_EQ(r.err, err);
  std::string out = RangeOut({1, 2, 3, 4});
  out += "005 / 010 size = 00016385 ";
  out += RangeOut({5, 6, 7, 8, 9, 10}).substr(RangeOut({}).size());
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.status, 0);
  ExpectPictures({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
}

TEST_F(Download, PictureFailingTenTimesEndsTheRunKeepingTheOthers) {
  MakeCard(kTen);
  const RunResult r = Run(kPicpull38, {}, "fault=checksum:5.2x10");
  std::string err = kDots + kDots + kDots + kDots + "..Packet Checksum Error \n";
  for (int i = 0; i < 9; ++i) err += "Retry GetAPicture\n..Packet Checksum Error \n";
  EXPECT_EQ(r.err, err + "Cannot get picture \nAbort \n");
  EXPECT_EQ(r.status, 1);
  ExpectPictures({1, 2, 3, 4});
}

TEST_F(Download, CameraWithoutPictures) {
  MakeCard({});
  RunResult r = Run(kPicpull57, {});
  EXPECT_EQ(r.out, kSwitch + "This Camedia has 0 pages \n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  r = Run(kPicpull57, {"-T"});
  EXPECT_EQ(r.out, kSwitch + "0 pages \n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The closing speed request of value 0 still goes out and is answered.
  const auto trace = TraceChars();
  ASSERT_GE(trace.size(), 13u);
  std::vector<int> last;
  for (size_t i = trace.size() - 13; i < trace.size(); ++i) last.push_back(trace[i].value);
  EXPECT_EQ(last, (std::vector<int>{0x1b, 0x53, 0x06, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00, 0x11, 0x00, 0x06}));
  ExpectPictures({});
}

TEST_F(Download, OnlyTheLow16BitsOfTheCountCount) {
  MakeCard(kTen);
  const RunResult r = Run(kPicpull57, {}, "fault=count:65537");
  EXPECT_EQ(r.out, kSwitch + "This Camedia has 1 pages \n001 / 001 " + Stored(PicName(1), 100));
  EXPECT_EQ(r.status, 0);
  ExpectPictures({1});
}

TEST_F(Download, MalformedSizeReplyEndsTheRun) {
  MakeCard(kTen);
  const RunResult r = Run(kPicpull57, {}, "fault=sizetype:3");
  EXPECT_EQ(r.out, RangeOut({1, 2}) + "003 / 010 ");
  EXPECT_EQ(r.err, kDots + kDots + "Error reading \n");
  EXPECT_EQ(r.status, 1);
  ExpectPictures({1, 2});
}

// A picture or thumbnail the camera says is 0 bytes (an empty file on the
// card, or in its thumbs folder) is stored as an empty file in place of an
// older one, with its size and name on the console and its line ends but
// no dots and no marks; its data is not asked for, and the run goes on.
TEST_F(Download, EmptyObjectsAreStoredEmpty) {
  struct Case {
    std::string name;
    bool thumbnails;
    std::string program;
  };
  const std::vector<Case> cases = {{"picture", false, kPicpull57}, {"thumbnail", true, kPicpull115}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmptyWork();
    MakeCard({10, c.thumbnails ? 20u : 0u, 30}, c.thumbnails ? std::vector<size_t>{40, 0, 50} : std::vector<size_t>{});
    const std::vector<std::string>& objects = c.thumbnails ? thumbnails_ : pictures_;
    auto name = [&](int n) { return c.thumbnails ? ThumbName(n) : PicName(n); };
    WriteFile(work_ + "/" + name(2), "an older file, longer than nothing");
    const RunResult r = Run(c.program, c.thumbnails ? std::vector<std::string>{"-T"} : std::vector<std::string>{});
    std::string out = kSwitch + (c.thumbnails ? "3 pages \n" : "This Camedia has 3 pages \n");
    for (int n = 1; n <= 3; ++n)
      out += (c.thumbnails ? Format("%ld/%ld \n", n, 3) : Format("%03ld / %03ld ", n, 3)) +
             Stored(name(n), objects[n - 1].size());
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, kDots + "\n" + kDots);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Names(work_), (std::vector<std::string>{name(1), name(2), name(3)}));
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(ReadFile(work_ + "/" + name(n)), objects[n - 1]) << name(n);
    const std::string request = {static_cast<char>(kLeadIn), static_cast<char>(kPacketTypeCommand), 0x02, 0x00,
                                 static_cast<char>(kRequestReadObject)};
    EXPECT_EQ(Occurrences(SentBytes(TraceChars()), request), 2u) << "the empty object's data was asked for";
  }
}

TEST_F(Download, EveryThumbnail) {
  MakeCard({5000, 6000, 7000}, {100, 20000, 1});
  const RunResult r = Run(kPicpull115, {"-T"});
  std::string out = kSwitch + "3 pages \n";
  for (int i = 1; i <= 3; ++i)
    out += Format("%ld/%ld \n", i, 3) + Stored(Format("thumb%03ld.jpg", i), thumbnails_[i - 1].size());
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, kDots + kDots + kDots);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Names(work_), (std::vector<std::string>{"thumb001.jpg", "thumb002.jpg", "thumb003.jpg"}));
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(ReadFile(work_ + Format("/thumb%03ld.jpg", i)), thumbnails_[i - 1]);
}

TEST_F(Download, FailedThumbnailIsSkipped) {
  MakeCard({5000, 6000, 7000}, {100, 20000, 1});
  const RunResult r = Run(kPicpull57, {"-T"}, "fault=checksum:t2.3");
  // Two of its 2048-byte packets arrived: 20 x 4096 / 20000 = 4 dots.
  EXPECT_EQ(r.err, kDots + "....Packet Checksum Error \n" + kDots);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Names(work_), (std::vector<std::string>{"thumb001.jpg", "thumb003.jpg"}));
}

TEST_F(Download, EveryProgramStoresTheSameFiles) {
  MakeCard({30000, 100, 70000});
  for (const std::string& program : {kPicpull57, kPicpull115, kPicpull38}) {
    EmptyWork();
    const RunResult r = Run(program, {}, "packet=10000");
    EXPECT_EQ(r.status, 0) << program;
    EXPECT_EQ(r.out, RangeOut({1, 2, 3})) << program;
    ExpectPictures({1, 2, 3});
  }
}

TEST_F(Download, SpeedSwitchOnTheWire) {
  MakeCard({});
  const std::vector<std::pair<std::string, long>> programs = {
      {kPicpull57, 57600}, {kPicpull115, 115200}, {kPicpull38, 38400}};
  for (const auto& [program, baud] : programs) {
    Run(program, {"-s", "9600"});  // -s changes nothing
    const auto trace = TraceChars();
    // 26 bytes go out at 19200 before the port moves: a wake byte, the
    // speed request of value 2, a wake byte, the one of the target value.
    size_t sent = 0, i = 0;
    for (; i < trace.size() && trace[i].baud == 19200; ++i)
      if (trace[i].dir == '>') ++sent;
    EXPECT_EQ(sent, 26u) << program;
    ASSERT_LT(i, trace.size());
    EXPECT_EQ(trace[i].baud, baud);
    EXPECT_EQ(trace[i].dir, '>');
  }

  // A camera that first lets two wake bytes pass costs three.
  const RunResult r = Run(kPicpull57, {}, "fault=wake:2");
  EXPECT_EQ(r.out, kSwitch + "This Camedia has 0 pages \n");
  EXPECT_EQ(r.err, "");
  const auto trace = TraceChars();
  int wakes = 0;
  for (const auto& c : trace) {
    if (c.dir == '>' && c.value == 0x1b) break;
    if (c.dir == '>' && c.value == 0x00) ++wakes;
  }
  EXPECT_EQ(wakes, 3);
}

TEST_F(Download, StepPauseOfEachProgram) {
  MakeCard({});
  // From the wake byte to the first byte of the speed request: one step
  // pause, then the 2 ms pause before a byte.
  for (const auto& [program, pause] : std::vector<std::pair<std::string, long>>{{kPicpull57, 20}, {kPicpull38, 30}}) {
    Run(program, {});
    const auto trace = TraceChars();
    ASSERT_GE(trace.size(), 3u);
    ASSERT_EQ(trace[0].value, 0x00);
    ASSERT_EQ(trace[2].value, 0x1b);
    const long gap = trace[2].us - trace[0].us;
    EXPECT_GE(gap, (pause + 2) * 1000) << program;
    EXPECT_LT(gap, (pause + 3) * 1000) << program;
  }
}

// In a run where nothing goes wrong, every wake-up's first wake byte
// follows the exchange before it after its pauses and nothing more: the
// 2 ms before a byte, and the step pauses that end the exchange before.
// Each gap is measured from the last byte the program sent before the
// wake byte (from the start of the run for the first), and may exceed the
// pauses by the machine's port accesses only.
TEST_F(Download, WakeUpsFollowTheExchangeBeforeAfterItsPausesOnly) {
  MakeCard({3000, 100, 5000}, {700, 800, 600});
  constexpr int64_t kPortAccesses = 100;  // microseconds of I/O at most
  struct Program {
    std::string path;
    int64_t stepUs;
  };
  const std::vector<Program> programs = {{kPicpull57, 20'000}, {kPicpull115, 20'000}, {kPicpull38, 30'000}};
  for (const Program& p : programs) {
    for (const bool thumbnails : {false, true}) {
      const std::string label = p.path + (thumbnails ? " -T" : "");
      EmptyWork();
      const RunResult r = Run(p.path, thumbnails ? std::vector<std::string>{"-T"} : std::vector<std::string>{},
                              "packet=1000");
      ASSERT_EQ(r.status, 0) << label << "\n" << r.err;

      // The gap before each wake byte, a 0x00 outside a command packet
      // (which starts 0x1B and runs 6 bytes past its payload length).
      std::vector<int64_t> gaps;
      int64_t lastSent = 0;
      std::vector<uint8_t> packet;
      for (const TraceChar& c : TraceChars()) {
        if (c.dir != '>') continue;
        if (!packet.empty() || c.value == 0x1b) {
          packet.push_back(c.value);
          if (packet.size() >= 4 && packet.size() == 6u + (packet[2] | (packet[3] << 8))) packet.clear();
        } else if (c.value == 0x00) {
          gaps.push_back(c.us - lastSent);
        }
        lastSent = c.us;
      }
      // The run's start; after the speed request of value 2, its pause and
      // the pause after its answer; then, for each picture, after the
      // count's ACK (a pause of length 0), or after the closing speed
      // request of the picture before, its pause and the one after its
      // answer.
      std::vector<int64_t> expected = {2'000, 2 * p.stepUs + 2'000};
      if (!thumbnails) expected.insert(expected.end(), {2'000, 2 * p.stepUs + 2'000, 2 * p.stepUs + 2'000});
      ASSERT_EQ(gaps.size(), expected.size()) << label;
      for (size_t i = 0; i < gaps.size(); ++i) {
        EXPECT_GE(gaps[i], expected[i]) << label << ", wake-up " << i + 1;
        EXPECT_LE(gaps[i], expected[i] + kPortAccesses) << label << ", wake-up " << i + 1;
      }
    }
  }
}

TEST_F(Download, DeafCameraGivesUpInBoundedTime) {
  MakeCard({});
  const RunResult r = Run(kPicpull57, {}, "fault=deaf");
  std::string out, err;
  // "Camedia Speed set!" only ever follows an attempt the camera answered.
  for (int i = 0; i < 10; ++i) out += "SetCamediaSpeed calling\n";
  for (int i = 0; i < 9; ++i) err += "Retry:";
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, err + "Cannot Initialize Camedia \nAbort\n");
  EXPECT_EQ(r.status, 1);
  const auto trace = TraceChars();
  ASSERT_FALSE(trace.empty());
  EXPECT_LT(trace.back().us, 60'000'000);  // well under a minute of machine time
}

// A camera that drops back to 19200 baud in the middle of a picture (here
// instead of its second data packet) is looked for there by the next
// pass, switched back exactly as at the start of the run, and the pass
// after that fetches the picture.
TEST_F(Download, CameraBackAtItsPowerOnSpeedIsSwitchedBack) {
  MakeCard({3000, 5000});
  const std::vector<std::pair<std::string, uint32_t>> programs = {
      {kPicpull57, 57600}, {kPicpull115, 115200}, {kPicpull38, 38400}};
  for (const auto& [program, baud] : programs) {
    EmptyWork();
    const RunResult r = Run(program, {}, "packet=1000,fault=reset:1.2");
    EXPECT_EQ(r.status, 0) << program << "\n" << r.err;
    EXPECT_EQ(r.out, kSwitch + "This Camedia has 2 pages \n" + "001 / 002 size = 00003000 " + "001 / 002 " + kSwitch +
                         "001 / 002 " + Stored(PicName(1), 3000) + "002 / 002 " + Stored(PicName(2), 5000))
        << program;
    // Six dots for the one packet of three that came, then a retry for the
    // transfer and one for the pass that switched the camera back.
    EXPECT_EQ(r.err, "......Retry GetAPicture\nRetry GetAPicture\n" + kDots + kDots) << program;
    ExpectPictures({1, 2});

    // 19200 baud twice: the start of the run and the one look for the
    // camera; the rest at the program's speed.
    std::vector<uint32_t> stretches;
    for (const TraceChar& c : TraceChars())
      if (stretches.empty() || stretches.back() != c.baud) stretches.push_back(c.baud);
    EXPECT_EQ(stretches, (std::vector<uint32_t>{19200, baud, 19200, baud})) << program;
  }
}

TEST_F(Download, StoredFilesSurviveAFullDisk) {
  MakeCard({5000, 70000});
  WriteFile(work_ + "/pic00002.jpg", "the old picture 2");
  RunOptions o;
  o.fileSizeLimit = 20000;
  // A trace in a file would reach the limit first; a device knows none.
  o.env["PICPULL_TRACE"] = "/dev/null";
  const RunResult r = Run(kPicpull57, {}, "", o);
  EXPECT_EQ(r.status, 1);
  // The line end after a picture's dots comes once its file is written.
  EXPECT_EQ(r.err, kDots + std::string(20, '.') + "Cannot write to pic00002.jpg \npicpull: pic00002.jpg: File too large\n");
  EXPECT_EQ(ReadFile(work_ + "/pic00001.jpg"), pictures_[0]);
  EXPECT_EQ(ReadFile(work_ + "/pic00002.jpg"), "the old picture 2");
  EXPECT_EQ(Names(work_), (std::vector<std::string>{"pic00001.jpg", "pic00002.jpg"}));
}

TEST_F(Download, FolderThatCannotBeWritten) {
  MakeCard({5000});
  RunOptions o;
  RunResult r;
  // Even root cannot create files in /proc.
  o.env = {{"PICPULL_COM1", "camera"}, {"PICPULL_CAMERA", "card=" + card_}};
  o.dir = "/proc";
  r = RunProgram(kPicpull57, {}, o);
  EXPECT_EQ(r.status, 1);
  // Found before the picture's data is asked for: no dots, no name line.
  EXPECT_EQ(r.out, kSwitch + "This Camedia has 1 pages \n001 / 001 size = 00005000 ");
  const std::string said = "Cannot write to pic00001.jpg \n";
  EXPECT_EQ(r.err.substr(0, said.size()), said);
  // Then why, in the system's words.
  EXPECT_EQ(r.err.substr(said.size(), 23), "picpull: pic00001.jpg: ");
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
}

TEST_F(Download, InterruptedRunsKeepWhatWasStored) {
  MakeCard({5000, 70000, 5000});
  struct Case {
    std::string keys;
    int status;
    std::string errTail;
  };
  // Picture 2 takes about fifteen seconds at 57600 baud.
  for (const Case& c : std::vector<Case>{{"5s:^C", 2, ""}, {"5s:^Z", 3, "Abnormal program termination\n"}}) {
    EmptyWork();
    RunOptions o;
    o.env["PICPULL_KEYS"] = c.keys;
    const RunResult r = Run(kPicpull57, {}, "", o);
    EXPECT_EQ(r.status, c.status) << c.keys;
    EXPECT_TRUE(r.err.size() >= c.errTail.size() &&
                r.err.compare(r.err.size() - c.errTail.size(), c.errTail.size(), c.errTail) == 0)
        << r.err;
    ExpectPictures({1});
  }
}

}  // namespace
