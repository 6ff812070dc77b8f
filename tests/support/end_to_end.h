// The fixture of the tests that run the programs end to end: a folder of
// the test's own holding a memory card of blobs and a work folder to run
// in, what a run that stores the card prints, and what it must leave.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/expected_output.h"
#include "tests/support/run_program.h"
#include "tests/support/trace.h"

namespace testing_support {

// A file holds exactly these bytes; told apart by size and the first
// difference, since a picture is too long to print.
inline void ExpectSameBytes(const std::string& path, const std::string& bytes) {
  const std::string got = ReadFile(path);
  if (got == bytes) return;
  const size_t at = std::mismatch(got.begin(), got.begin() + std::min(got.size(), bytes.size()), bytes.begin()).first -
                    got.begin();
  ADD_FAILURE() << path << ": " << got.size() << " bytes instead of " << bytes.size() << ", first difference at " << at;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempDir();
    ASSERT_FALSE(root_.empty());
    card_ = root_ + "/card";
    work_ = root_ + "/work";
    mkdir(card_.c_str(), 0755);
    mkdir(work_.c_str(), 0755);
  }
  void TearDown() override { RemoveTree(root_); }

  // A card of blobs with these sizes; thumbnails too when given.
  void MakeCard(const std::vector<size_t>& sizes, const std::vector<size_t>& thumbs = {}) {
    WriteBlobCard(card_, sizes, thumbs, &pictures_, &thumbnails_);
  }

  // The work folder emptied for the next run.
  void EmptyWork() {
    RemoveTree(work_);
    mkdir(work_.c_str(), 0755);
  }

  // A fresh folder to run in beside the work folder.
  std::string Work(const std::string& name) const {
    const std::string dir = root_ + "/" + name;
    mkdir(dir.c_str(), 0755);
    return dir;
  }

  long Count() const { return static_cast<long>(pictures_.size()); }
  std::vector<int> AllPictures() const {
    std::vector<int> all;
    for (int n = 1; n <= Count(); ++n) all.push_back(n);
    return all;
  }

  // The standard output of a range run that stores these pictures in one
  // pass, and its standard error stream.
  std::string RangeOut(const std::vector<int>& numbers) const {
    std::string out = kSwitch + Format("This Camedia has %ld pages \n", Count());
    for (int n : numbers) out += Format("%03ld / %03ld ", n, Count()) + Stored(PicName(n), pictures_[n - 1].size());
    return out;
  }
  std::string RangeOut() const { return RangeOut(AllPictures()); }
  std::string RangeErr() const {
    std::string err;
    for (long i = 0; i < Count(); ++i) err += kDots;
    return err;
  }
  // Both streams of a range run that stores every picture, as one
  // destination that takes both shows them.
  std::string RangeText() const {
    std::string text = kSwitch + Format("This Camedia has %ld pages \n", Count());
    for (long n = 1; n <= Count(); ++n)
      text += Format("%03ld / %03ld ", n, Count()) + StoredWithDots(PicName(n), pictures_[n - 1].size());
    return text;
  }

  // The folder holds exactly these pictures, each as on the card, and the
  // files named in also (an older picture, say): nothing else, no
  // temporary file.
  void ExpectPicturesIn(const std::string& dir, const std::vector<int>& numbers,
                        const std::vector<std::string>& also = {}) const {
    std::vector<std::string> expected = also;
    for (int n : numbers) {
      expected.push_back(PicName(n));
      ExpectSameBytes(dir + "/" + PicName(n), pictures_[n - 1]);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(dir), expected) << dir;
  }
  void ExpectPictures(const std::vector<int>& numbers) const { ExpectPicturesIn(work_, numbers); }
  void ExpectEveryPicture() const { ExpectPicturesIn(work_, AllPictures()); }

  // Whatever pictures the folder holds are whole, and nothing else is
  // there; at least these were stored.
  void ExpectOnlyWholePictures(const std::string& dir, const std::vector<int>& atLeast = {}) const {
    std::vector<std::string> names = Names(dir);
    for (int n : atLeast)
      EXPECT_NE(std::find(names.begin(), names.end(), PicName(n)), names.end()) << dir << ": " << PicName(n);
    for (const std::string& name : names) {
      ASSERT_EQ(name.rfind("pic", 0), 0u) << dir << ": " << name;
      ASSERT_EQ(name.size(), PicName(1).size()) << dir << ": " << name;
      const int number = std::stoi(name.substr(3, 5));
      ASSERT_GE(number, 1) << name;
      ASSERT_LE(number, Count()) << name;
      ExpectSameBytes(dir + "/" + name, pictures_[number - 1]);
    }
  }

  // The line trace of the last run that wrote TracePath().
  std::string TracePath() const { return root_ + "/trace"; }
  std::vector<TraceChar> TraceChars() const {
    const Trace t = ReadTrace(TracePath());
    EXPECT_TRUE(t.malformed.empty()) << t.malformed.front();
    return t.chars;
  }

  std::string root_, card_, work_;
  std::vector<std::string> pictures_, thumbnails_;
};

}  // namespace testing_support
