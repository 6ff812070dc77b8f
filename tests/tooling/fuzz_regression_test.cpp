// Every input the fuzzers once failed on, replayed through the same
// harnesses (tests/fuzz/regressions: camera-* and cmdline-* files), the
// checked-in corpus with them, and the crafted seeds of the camera corpus,
// which must still reach a download.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/fuzz/camera_harness.h"
#include "tests/fuzz/cmdline_harness.h"

namespace {

const std::string kFuzzDir = FUZZ_DIR;

std::string ReadInput(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The files in dir whose names start with prefix (and not with a dot), in
// name order.
std::vector<std::string> Inputs(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> paths;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name[0] != '.' && name.rfind(prefix, 0) == 0) paths.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

fuzzing::CameraRun RunCamera(const std::string& input) {
  testing::internal::CaptureStdout();
  fuzzing::CameraRun run =
      fuzzing::RunCameraInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  testing::internal::GetCapturedStdout();
  return run;
}

TEST(FuzzRegression, CameraInputsKeepTheRules) {
  std::vector<std::string> paths = Inputs(kFuzzDir + "/regressions", "camera-");
  for (const std::string& path : Inputs(kFuzzDir + "/corpus/camera", "")) paths.push_back(path);
  for (const std::string& path : paths) {
    const fuzzing::CameraRun run = RunCamera(ReadInput(path));
    EXPECT_EQ(run.violation, "") << path;
  }
}

TEST(FuzzRegression, CommandLineInputsKeepTheRules) {
  std::vector<std::string> paths = Inputs(kFuzzDir + "/regressions", "cmdline-");
  for (const std::string& path : Inputs(kFuzzDir + "/corpus/cmdline", "")) paths.push_back(path);
  for (const std::string& path : paths) {
    const std::string input = ReadInput(path);
    EXPECT_EQ(fuzzing::CheckCommandLine(reinterpret_cast<const uint8_t*>(input.data()), input.size()), "")
        << path;
  }
}

// The harness keeps its camera, its folder and the program's module state
// from run to run: a run ends the same whatever ran before it. Each input
// runs after every other here, and again after itself.
TEST(FuzzHarness, ARunEndsTheSameWhateverRanBeforeIt) {
  const std::vector<std::string> names = {"seed-picture", "seed-thumbnail"};
  std::vector<std::string> inputs;
  for (const std::string& name : names) inputs.push_back(ReadInput(kFuzzDir + "/corpus/camera/" + name));
  // An empty input (no command line, a silent camera), one cut short
  // mid-packet, and the picture's download ended by a key typed at 100 ms
  // steps (mode bit 4, Ctrl-C with bit 5), in the middle of a request or of
  // an answer.
  inputs.push_back("");
  inputs.push_back(inputs[0].substr(0, inputs[0].size() / 2));
  for (const char* key : {"\x10\x01", "\x10\x03", "\x10\x05", "\x30\x02"}) {
    inputs.push_back(std::string(key, 2) + inputs[0].substr(1));
  }

  std::vector<fuzzing::CameraRun> alone;
  for (const std::string& input : inputs) alone.push_back(RunCamera(input));
  for (size_t before = 0; before < inputs.size(); ++before) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      RunCamera(inputs[before]);
      const fuzzing::CameraRun run = RunCamera(inputs[i]);
      const std::string label = "input " + std::to_string(i) + " after input " + std::to_string(before);
      EXPECT_EQ(run.status, alone[i].status) << label;
      EXPECT_EQ(run.violation, alone[i].violation) << label;
      EXPECT_EQ(run.machineTime, alone[i].machineTime) << label;
      EXPECT_EQ(run.files, alone[i].files) << label;
    }
  }
}

// A camera that stops answering for good is given up within the manual
// page's bounds: half a minute in the speed switch or the page count, 63 s
// after its last character in a range download that has just stored a
// picture (the longest way: the closing answer, then ten silent passes).
// Each input's camera sends its last character within the first second.
TEST(FuzzHarness, ASilentCameraIsGivenUpWithinTheManualsBounds) {
  struct Case {
    const char* name;
    std::string input;
    int64_t atLeastMs, atMostMs;
  };
  const std::string wake = std::string("\x01\x15", 2), set = std::string("\x01\x06", 2);
  const std::string none = std::string("\x00", 1);
  const std::vector<Case> cases = {
      {"deaf from the start", std::string("\x00", 1), 25'000, 33'000},
      {"silent after the first NAK", none + wake, 25'000, 33'000},
      {"silent at the page count", none + wake + set + wake + set, 25'000, 33'000},
      // Two pictures: the first is stored, then nothing more comes.
      {"silent after a stored picture",
       none + wake + set + wake + set + "\x83" + none + wake + set + "\x81" + none + set + "\x86" + none +
           std::string("\xc1\x05\x00", 3) + "hello",
       60'000, 64'000},
  };
  for (const Case& c : cases) {
    const fuzzing::CameraRun run = RunCamera(c.input);
    EXPECT_EQ(run.violation, "") << c.name;
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_GE(run.machineTime / 1'000'000, c.atLeastMs) << c.name;
    EXPECT_LE(run.machineTime / 1'000'000, c.atMostMs) << c.name;
  }
}

// The seeds the fuzzer starts from go the whole way: wake-up, speed switch,
// page count, size, a data packet, the file.
TEST(FuzzSeeds, ReachAStoredPictureAndAStoredThumbnail) {
  const fuzzing::CameraRun picture = RunCamera(ReadInput(kFuzzDir + "/corpus/camera/seed-picture"));
  EXPECT_EQ(picture.violation, "");
  EXPECT_EQ(picture.status, 0);
  EXPECT_EQ(picture.files, (std::map<std::string, std::string>{{"pic00001.jpg", "hello"}}));

  const fuzzing::CameraRun thumbnail = RunCamera(ReadInput(kFuzzDir + "/corpus/camera/seed-thumbnail"));
  EXPECT_EQ(thumbnail.violation, "");
  EXPECT_EQ(thumbnail.status, 0);
  EXPECT_EQ(thumbnail.files, (std::map<std::string, std::string>{{"thumb001.jpg", "abc"}}));
}

}  // namespace
