// Every fault the simulated camera can put on the line, at every exchange
// of a picture download and of a thumbnail download, end to end: the
// program runs as a process against the camera in virtual time, and each
// run must either complete with every file byte-identical to the card or
// end with the status and message the program gives for what it met,
// leaving the files stored before the fault, and an older file of the
// picture it failed on, as they were, and no temporary file. Each run is
// then replayed from its own trace (PICPULL_CAMERA=replay=), and must come
// out the same to the byte, its trace included.
//
// The card holds three pictures; picture 2 and its thumbnail are 2500
// bytes, sent in packets of 1000, 1000 and 500 bytes, and every fault hits
// picture 2, or an answer the fault names by its number (a NAK, a speed
// request's answer, a status reply), or an exchange that has no picture:
// the count, and the closing speed request of a thumbnail download, which
// follows the last thumbnail; replysum:bad hits every register reply.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/budget.h"
#include "tests/support/expected_output.h"
#include "tests/support/programs.h"
#include "tests/support/run_program.h"
#include "tests/support/trace.h"

using namespace testing_support;

namespace {

constexpr uint32_t kPacket = 1000;
const std::vector<size_t> kPictures = {1500, 2500, 1200};
const std::vector<size_t> kThumbnails = {700, 2500, 600};
const std::string kOld = "an older picture 2, which a failed transfer must leave alone";

// The messages a run can end with.
const std::string kErrorReading = "Error reading \n";
const std::string kHeadError = "Packet Head read error \n";
const std::string kGaveUp = "Cannot get picture \nAbort \n";
const std::string kNoCount = "Cannot Get Number Of Pages \nAbort\n";
const std::string kChecksumRetry = "Packet Checksum Error \nRetry GetAPicture\n";
const std::string kChecksum = "Packet Checksum Error \n";
const std::string kTimeOut = "\nReading Time Out Error 0/1 :\n";
const std::string kTimeOut10 = "\nReading Time Out Error 0/10 :\n";

enum class Mode { kPictures, kThumbnails };

struct Case {
  Mode mode;
  std::string fault;                 // the camera's fault= option
  std::vector<int> statuses;         // how the run may end
  std::vector<std::string> endings;  // the standard error stream ends with one of these; empty: anything
  std::string says;                  // and contains this; empty: nothing in particular
  std::vector<int> stored;           // the pictures (or thumbnails) whose files the run leaves, exactly
  bool empty = false;                // picture 2 and its thumbnail are empty files on the card
  bool asNormal = false;             // its console text is that of the same run without the fault
};

// Range mode, picture 2. After a read that gave up, the next exchange
// waits for a second of quiet, so a late answer is dropped and costs at
// most that picture's pass; after an answer not taken whole (a bad
// checksum or length, a status or count reply that is not a register
// reply), the next exchange waits for two ticks of quiet, and so does
// every wake-up that finds bytes waiting. Within a picture's exchange one
// character too many still shifts what follows until a size reply fails
// its check ("Error reading"). A camera that reset to its power-on speed
// is found there by the next pass's wake-up and switched back, and the
// pass after that fetches the picture.
const std::vector<Case> kRangeCases = {
    // select: its one-byte answer is not examined; a missing one fails the
    // pass, and one byte too many shifts the size reply.
    {Mode::kPictures, "drop:select:2", {0}, {}, "Retry GetAPicture\n", {1, 2, 3}},
    {Mode::kPictures, "dup:select:2", {1}, {kErrorReading}, "", {1}},
    {Mode::kPictures, "garbage:select:2", {1}, {kErrorReading}, "", {1}},
    {Mode::kPictures, "reset:select:2", {0}, {}, "Retry GetAPicture\n", {1, 2, 3}},
    {Mode::kPictures, "late:select:2", {0}, {}, "Retry GetAPicture\n", {1, 2, 3}},
    // size: a short reply is retried; a long one shifts the data, unless
    // its checksum comes out wrong (a value character twice): then it is
    // asked again once the line is quiet.
    {Mode::kPictures, "drop:size:2", {0}, {}, "Retry GetAPicture\n", {1, 2, 3}},
    {Mode::kPictures, "dup:size:2", {0}, {}, "", {1, 2, 3}},
    {Mode::kPictures, "garbage:size:2@10", {1}, {kHeadError, kErrorReading, kGaveUp}, "", {1}},
    {Mode::kPictures, "reset:size:2", {0}, {}, "Retry GetAPicture\n", {1, 2, 3}},
    {Mode::kPictures, "late:size:2", {0}, {}, "Retry GetAPicture\n", {1, 2, 3}},
    // Data packets: a character lost from the payload costs the checksum
    // and a retry; one too many, or a burst, is left over.
    {Mode::kPictures, "drop:2.1@500", {0}, {}, kChecksumRetry, {1, 2, 3}},
    {Mode::kPictures, "drop:2.2@500", {0}, {}, kChecksumRetry, {1, 2, 3}},
    {Mode::kPictures, "drop:2.3@250", {0}, {}, kChecksumRetry, {1, 2, 3}},
    {Mode::kPictures, "dup:2.1@500", {0}, {}, kChecksumRetry, {1, 2, 3}},
    {Mode::kPictures, "dup:2.2@500", {0}, {}, kChecksumRetry, {1, 2, 3}},
    {Mode::kPictures, "dup:2.3@250", {0}, {}, kChecksumRetry, {1, 2, 3}},
    {Mode::kPictures, "garbage:2.1@0", {1}, {kHeadError, kErrorReading, kGaveUp}, "", {1}},
    {Mode::kPictures, "garbage:2.2@0", {1}, {kHeadError, kErrorReading, kGaveUp}, "", {1}},
    {Mode::kPictures, "garbage:2.3@0", {1}, {kHeadError, kErrorReading, kGaveUp}, "", {1}},
    {Mode::kPictures, "reset:2.1", {0}, {}, "Retry GetAPicture\n", {1, 2, 3}},
    {Mode::kPictures, "reset:2.2", {0}, {}, "Retry GetAPicture\n", {1, 2, 3}},
    {Mode::kPictures, "reset:2.3", {0}, {}, "Retry GetAPicture\n", {1, 2, 3}},
    // A camera that keeps falling back costs a look at 19200 baud per
    // pass, never more, and the budget of ten passes still ends the run.
    {Mode::kPictures, "reset:2.1x10", {1}, {kGaveUp}, "", {1}},
    {Mode::kPictures, "late:2.1", {0}, {}, "Retry GetAPicture\n", {1, 2, 3}},
    {Mode::kPictures, "late:2.2", {0}, {}, "Retry GetAPicture\n", {1, 2, 3}},
    {Mode::kPictures, "late:2.3", {0}, {}, "Retry GetAPicture\n", {1, 2, 3}},
    {Mode::kPictures, "checksum:2.1", {0}, {}, kChecksumRetry, {1, 2, 3}},
    {Mode::kPictures, "checksum:2.3", {0}, {}, kChecksumRetry, {1, 2, 3}},
    {Mode::kPictures, "silent:2.2", {0}, {}, "Retry GetAPicture\n", {1, 2, 3}},
    {Mode::kPictures, "sizetype:2", {1}, {kErrorReading}, "", {1}},
    // The closing speed request: its answer is read and not examined.
    {Mode::kPictures, "drop:close:2", {0}, {}, kTimeOut, {1, 2, 3}},
    {Mode::kPictures, "dup:close:2", {0}, {}, "", {1, 2, 3}},
    {Mode::kPictures, "garbage:close:2", {0}, {}, "", {1, 2, 3}},
    {Mode::kPictures, "reset:close:2", {0}, {}, kTimeOut, {1, 2, 3}},
    {Mode::kPictures, "late:close:2", {0}, {}, kTimeOut, {1, 2, 3}},
    // The page count, before anything is fetched: a reply that is short or
    // not a register reply is tried again.
    {Mode::kPictures, "drop:count", {0}, {}, "Retry Get Number Of Pages ..", {1, 2, 3}},
    {Mode::kPictures, "dup:count", {0}, {}, "", {1, 2, 3}},
    {Mode::kPictures, "dup:count@0", {0}, {}, "Retry Get Number Of Pages ..", {1, 2, 3}},
    {Mode::kPictures, "garbage:count@0", {0}, {}, "Retry Get Number Of Pages ..", {1, 2, 3}},
    {Mode::kPictures, "garbage:count@10", {0}, {}, "", {1, 2, 3}},
    {Mode::kPictures, "reset:count", {1}, {kNoCount}, "", {}},
    {Mode::kPictures, "late:count", {0}, {}, "Retry Get Number Of Pages ..", {1, 2, 3}},
    // Every other answer, late: the wake-up's NAK (the speed switch's
    // first, and picture 2's), the speed requests' answers (the switch's
    // two, and picture 2's after its wake-up) and the status replies
    // (picture 1's and picture 2's). Each costs one attempt or pass at most.
    {Mode::kPictures, "late:nak:1", {0}, {}, "Retry:", {1, 2, 3}},
    {Mode::kPictures, "late:nak:4", {0}, {}, "Retry GetAPicture\n", {1, 2, 3}},
    {Mode::kPictures, "late:speed:1", {0}, {}, "", {1, 2, 3}},
    {Mode::kPictures, "late:speed:2", {0}, {}, "", {1, 2, 3}},
    {Mode::kPictures, "late:speed:5", {0}, {}, "Retry GetAPicture\n", {1, 2, 3}},
    {Mode::kPictures, "late:status:1", {0}, {}, "Retry GetAPicture\n", {1, 2, 3}},
    {Mode::kPictures, "late:status:2", {0}, {}, "Retry GetAPicture\n", {1, 2, 3}},
    // A status reply that is not a register reply fails the pass.
    {Mode::kPictures, "garbage:status:2@0", {0}, {}, "Retry GetAPicture\n", {1, 2, 3}},
    // A register reply whose checksum is wrong is asked again: a right
    // second reading is taken, and so are two wrong ones of one value (a
    // camera with a checksum rule of its own, at every register reply);
    // two that disagree end the run as a size reply that is none does.
    {Mode::kPictures, "sizevalue:2", {0}, {}, "", {1, 2, 3}, false, true},
    {Mode::kPictures, "sizevalue:2x2", {1}, {kErrorReading}, "", {1}},
    {Mode::kPictures, "replysum:bad", {0}, {}, "", {1, 2, 3}, false, true},
};

// Thumbnail mode, thumbnail 2: no wake-up and no retry; a failed transfer
// is skipped, and the line settles before the next exchange as in range
// mode. A character too many, or a size reply that is missing, ends the
// run at the next size reply.
const std::vector<Case> kThumbnailCases = {
    {Mode::kThumbnails, "drop:select:2", {0}, {}, kTimeOut, {1, 2, 3}},
    {Mode::kThumbnails, "dup:select:2", {1}, {kErrorReading}, "", {1}},
    {Mode::kThumbnails, "garbage:select:2", {1}, {kErrorReading}, "", {1}},
    {Mode::kThumbnails, "reset:select:2", {1}, {kErrorReading}, "", {1}},
    {Mode::kThumbnails, "late:select:2", {0}, {}, kTimeOut, {1, 2, 3}},
    {Mode::kThumbnails, "drop:size:t2", {1}, {kErrorReading}, "", {1}},
    {Mode::kThumbnails, "dup:size:t2", {0}, {}, "", {1, 2, 3}},
    {Mode::kThumbnails, "garbage:size:t2@10", {1}, {kHeadError, kErrorReading}, "", {1}},
    {Mode::kThumbnails, "reset:size:t2", {1}, {kErrorReading}, "", {1}},
    {Mode::kThumbnails, "late:size:t2", {1}, {kErrorReading}, "", {1}},
    {Mode::kThumbnails, "drop:t2.1@500", {0}, {}, kChecksum, {1, 3}},
    {Mode::kThumbnails, "drop:t2.2@500", {0}, {}, kChecksum, {1, 3}},
    {Mode::kThumbnails, "drop:t2.3@250", {0}, {}, kChecksum, {1, 3}},
    {Mode::kThumbnails, "dup:t2.1@500", {0}, {}, kChecksum, {1, 3}},
    {Mode::kThumbnails, "dup:t2.2@500", {0}, {}, kChecksum, {1, 3}},
    {Mode::kThumbnails, "dup:t2.3@250", {0}, {}, kChecksum, {1, 3}},
    {Mode::kThumbnails, "garbage:t2.1@0", {1}, {kHeadError, kErrorReading}, "", {1}},
    {Mode::kThumbnails, "garbage:t2.2@0", {1}, {kHeadError, kErrorReading}, "", {1}},
    {Mode::kThumbnails, "garbage:t2.3@0", {1}, {kHeadError, kErrorReading}, "", {1}},
    {Mode::kThumbnails, "reset:t2.1", {1}, {kErrorReading}, "", {1}},
    {Mode::kThumbnails, "reset:t2.2", {1}, {kErrorReading}, "", {1}},
    {Mode::kThumbnails, "reset:t2.3", {1}, {kErrorReading}, "", {1}},
    {Mode::kThumbnails, "late:t2.1", {0}, {}, "", {1, 3}},
    {Mode::kThumbnails, "late:t2.2", {0}, {}, "", {1, 3}},
    {Mode::kThumbnails, "late:t2.3", {0}, {}, "", {1, 3}},
    {Mode::kThumbnails, "checksum:t2.1", {0}, {}, kChecksum, {1, 3}},
    {Mode::kThumbnails, "checksum:t2.3", {0}, {}, kChecksum, {1, 3}},
    {Mode::kThumbnails, "silent:t2.2", {1}, {kErrorReading}, "", {1}},
    {Mode::kThumbnails, "sizetype:t2", {1}, {kErrorReading}, "", {1}},
    // The closing speed request comes last: whatever happens to its
    // answer, every thumbnail is stored.
    {Mode::kThumbnails, "drop:close:t3", {0}, {}, kTimeOut, {1, 2, 3}},
    {Mode::kThumbnails, "dup:close:t3", {0}, {}, "", {1, 2, 3}},
    {Mode::kThumbnails, "garbage:close:t3", {0}, {}, "", {1, 2, 3}},
    {Mode::kThumbnails, "reset:close:t3", {0}, {}, kTimeOut, {1, 2, 3}},
    {Mode::kThumbnails, "late:close:t3", {0}, {}, kTimeOut, {1, 2, 3}},
    // The count: missing, or not a register reply, ends the run; one
    // whose checksum comes out wrong is asked again.
    {Mode::kThumbnails, "drop:count", {1}, {kNoCount}, "", {}},
    {Mode::kThumbnails, "dup:count", {0}, {}, "", {1, 2, 3}},
    {Mode::kThumbnails, "dup:count@0", {1}, {kNoCount}, "", {}},
    {Mode::kThumbnails, "garbage:count@0", {1}, {kNoCount}, "", {}},
    {Mode::kThumbnails, "garbage:count@10", {1}, {kErrorReading, kHeadError}, "", {}},
    {Mode::kThumbnails, "reset:count", {1}, {kNoCount}, "", {}},
    {Mode::kThumbnails, "late:count", {1}, {kNoCount}, "", {}},
    // Every other answer, late: the switch's NAKs and speed answers, the
    // status replies around the count, after thumbnail 1 and after 2.
    {Mode::kThumbnails, "late:nak:1", {0}, {}, "Retry:", {1, 2, 3}},
    {Mode::kThumbnails, "late:nak:2", {0}, {}, "Retry:", {1, 2, 3}},
    {Mode::kThumbnails, "late:speed:2", {0}, {}, "", {1, 2, 3}},
    {Mode::kThumbnails, "late:status:1", {0}, {}, kTimeOut10, {1, 2, 3}},
    {Mode::kThumbnails, "late:status:2", {0}, {}, kTimeOut10, {1, 2, 3}},
    {Mode::kThumbnails, "late:status:3", {0}, {}, kTimeOut10, {1, 2, 3}},
    {Mode::kThumbnails, "late:status:4", {0}, {}, kTimeOut10, {1, 2, 3}},
    // A size or count reply whose checksum is wrong is asked again, as in
    // range mode.
    {Mode::kThumbnails, "sizevalue:t2", {0}, {}, "", {1, 2, 3}, false, true},
    {Mode::kThumbnails, "sizevalue:t2x2", {1}, {kErrorReading}, "", {1}},
    {Mode::kThumbnails, "replysum:bad", {0}, {}, "", {1, 2, 3}, false, true},
};

// A card whose picture 2 and thumbnail 2 are empty files: the camera gives
// them the size 0, and the program asks for no data and stores an empty
// file in place of the older one. Without a fault, then with faults around
// the size reply, as above: a character too many is read in range mode as
// the answer to the closing speed request, which is not examined, and in
// thumbnail mode shifts what follows until the next size reply.
const std::vector<size_t> kEmptyPictures = {1500, 0, 1200};
const std::vector<size_t> kEmptyThumbnails = {700, 0, 600};
const std::vector<Case> kEmptyObjectCases = {
    {Mode::kPictures, "", {0}, {}, "", {1, 2, 3}, true},
    {Mode::kPictures, "drop:size:2", {0}, {}, "Retry GetAPicture\n", {1, 2, 3}, true},
    {Mode::kPictures, "dup:size:2", {0}, {}, "", {1, 2, 3}, true},
    {Mode::kPictures, "late:size:2", {0}, {}, "Retry GetAPicture\n", {1, 2, 3}, true},
    {Mode::kPictures, "reset:size:2", {0}, {}, "Retry GetAPicture\n", {1, 2, 3}, true},
    {Mode::kPictures, "sizetype:2", {1}, {kErrorReading}, "", {1}, true},
    {Mode::kPictures, "late:status:2", {0}, {}, "Retry GetAPicture\n", {1, 2, 3}, true},
    {Mode::kThumbnails, "", {0}, {}, "", {1, 2, 3}, true},
    {Mode::kThumbnails, "drop:size:t2", {1}, {kErrorReading}, "", {1}, true},
    {Mode::kThumbnails, "dup:size:t2", {1}, {kErrorReading}, "", {1, 2}, true},
    {Mode::kThumbnails, "sizetype:t2", {1}, {kErrorReading}, "", {1}, true},
    {Mode::kThumbnails, "late:status:3", {0}, {}, kTimeOut10, {1, 2, 3}, true},
    {Mode::kThumbnails, "drop:close:t3", {0}, {}, kTimeOut, {1, 2, 3}, true},
    // A size of 0 read as 1: asked again, and the empty file stored.
    {Mode::kPictures, "sizevalue:2", {0}, {}, "", {1, 2, 3}, true, true},
    {Mode::kThumbnails, "sizevalue:t2", {0}, {}, "", {1, 2, 3}, true, true},
};

std::string FileName(Mode mode, int n) { return mode == Mode::kPictures ? PicName(n) : ThumbName(n); }

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// "Range_drop_select_2": the case's name, as a test and a folder.
std::string Name(const Case& c) {
  std::string name = (c.mode == Mode::kPictures ? "Range_" : "Thumbnails_") + std::string(c.empty ? "empty_" : "") +
                     (c.fault.empty() ? "no_fault" : c.fault);
  for (char& ch : name)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

void PrintTo(const Case& c, std::ostream* os) { *os << Name(c); }

class FaultMatrix : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    root_ = new std::string(MakeTempDir());
    const std::string card = *root_ + "/card";
    mkdir(card.c_str(), 0755);
    WriteBlobCard(card, kPictures, kThumbnails, &pictures_, &thumbnails_);
    const std::string empty = *root_ + "/empty";
    mkdir(empty.c_str(), 0755);
    WriteBlobCard(empty, kEmptyPictures, kEmptyThumbnails, &emptyPictures_, &emptyThumbnails_);
  }
  static void TearDownTestSuite() {
    RemoveTree(*root_);
    delete root_;
  }

  static std::string* root_;
  static std::vector<std::string> pictures_, thumbnails_, emptyPictures_, emptyThumbnails_;
};

std::string* FaultMatrix::root_ = nullptr;
std::vector<std::string> FaultMatrix::pictures_, FaultMatrix::thumbnails_, FaultMatrix::emptyPictures_,
    FaultMatrix::emptyThumbnails_;

TEST_P(FaultMatrix, EndsAsTheProgramSaysAndKeepsTheFiles) {
  const Case& c = GetParam();
  const std::string work = *root_ + "/" + Name(c);
  mkdir(work.c_str(), 0755);
  WriteFile(work + "/" + FileName(c.mode, 2), kOld);

  RunOptions o;
  o.dir = work;
  o.env["PICPULL_COM1"] = "camera";
  o.env["PICPULL_CAMERA"] = "card=" + *root_ + (c.empty ? "/empty" : "/card") + ",packet=" + std::to_string(kPacket) +
                            (c.fault.empty() ? "" : ",fault=" + c.fault);
  o.env["PICPULL_TRACE"] = work + ".trace";
  const std::vector<std::string> args = c.mode == Mode::kThumbnails ? std::vector<std::string>{"-T"}
                                                                   : std::vector<std::string>{};
  const RunResult r = RunProgram(kPicpull57, args, o);

  EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), r.status), c.statuses.end())
      << "status " << r.status << "\n" << r.err;
  if (!c.endings.empty()) {
    auto ends = [&](const std::string& e) { return EndsWith(r.err, e); };
    EXPECT_TRUE(std::any_of(c.endings.begin(), c.endings.end(), ends)) << r.err;
  }
  if (!c.says.empty()) {
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }

  if (c.asNormal) {
    // The same run without the fault says the same, to the byte.
    const std::string normal = work + ".normal";
    mkdir(normal.c_str(), 0755);
    WriteFile(normal + "/" + FileName(c.mode, 2), kOld);
    RunOptions n = o;
    n.dir = normal;
    n.env["PICPULL_CAMERA"] = "card=" + *root_ + (c.empty ? "/empty" : "/card") + ",packet=" + std::to_string(kPacket);
    n.env.erase("PICPULL_TRACE");
    const RunResult nr = RunProgram(kPicpull57, args, n);
    EXPECT_EQ(r.status, nr.status);
    EXPECT_EQ(r.out, nr.out);
    EXPECT_EQ(r.err, nr.err);
  }

  // Exactly the files expected, each byte for byte; the older picture 2
  // untouched unless it was replaced whole; nothing hidden.
  const std::vector<std::string>& card = c.mode == Mode::kPictures ? (c.empty ? emptyPictures_ : pictures_)
                                                                   : (c.empty ? emptyThumbnails_ : thumbnails_);
  std::vector<std::string> expected;
  for (int n = 1; n <= static_cast<int>(card.size()); ++n) {
    const std::string name = FileName(c.mode, n);
    const bool stored = std::find(c.stored.begin(), c.stored.end(), n) != c.stored.end();
    if (stored) {
      EXPECT_EQ(ReadFile(work + "/" + name), card[n - 1]) << name;
    } else if (n == 2) {
      EXPECT_EQ(ReadFile(work + "/" + name), kOld) << name;
    }
    if (stored || n == 2) expected.push_back(name);
  }
  EXPECT_EQ(Names(work), expected);

  // Within the time the program's bounds allow, and never quiet for
  // longer than one of its waits.
  soak::BudgetInput budget;
  budget.thumbnails = c.mode == Mode::kThumbnails;
  budget.packet = kPacket;
  const std::vector<size_t>& sizes = c.mode == Mode::kPictures ? (c.empty ? kEmptyPictures : kPictures)
                                                               : (c.empty ? kEmptyThumbnails : kThumbnails);
  budget.objects.assign(sizes.begin(), sizes.end());
  budget.late = c.fault.starts_with("late:") ? 1 : 0;
  const Trace trace = ReadTrace(work + ".trace");
  EXPECT_TRUE(trace.malformed.empty()) << trace.malformed.front();
  TraceTiming timing;
  for (const TraceChar& ch : trace.chars) timing.Add(ch);
  EXPECT_GT(timing.lastUs, 0);
  EXPECT_LE(timing.lastUs, soak::MachineTimeBudgetUs(budget));
  EXPECT_LE(timing.longestSilenceUs, soak::kLongestSilenceUs);

  // The program's side keeps the protocol: its sequences, their order, the
  // 2 ms before each byte and the pauses between steps.
  const RunResult check = RunProgram(kPicpullTrace, {"--check", work + ".trace"}, RunOptions{});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out, "");

  // The same run replayed from its trace, in a fresh folder with the same
  // older picture 2: the same status, streams and files, and a trace
  // identical to the first.
  const std::string again = work + ".replay";
  mkdir(again.c_str(), 0755);
  WriteFile(again + "/" + FileName(c.mode, 2), kOld);
  RunOptions replay = o;
  replay.dir = again;
  replay.env["PICPULL_CAMERA"] = "replay=" + work + ".trace";
  replay.env["PICPULL_TRACE"] = again + ".trace";
  const RunResult rr = RunProgram(kPicpull57, args, replay);
  EXPECT_EQ(rr.status, r.status);
  EXPECT_EQ(rr.out, r.out);
  EXPECT_EQ(rr.err, r.err);
  EXPECT_EQ(Names(again), Names(work));
  for (const std::string& name : Names(work)) EXPECT_EQ(ReadFile(again + "/" + name), ReadFile(work + "/" + name)) << name;
  EXPECT_TRUE(ReadFile(again + ".trace") == ReadFile(work + ".trace")) << "the replay's trace differs from " << work
                                                                        << ".trace";
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return Name(info.param); }

INSTANTIATE_TEST_SUITE_P(Pictures, FaultMatrix, ::testing::ValuesIn(kRangeCases), CaseName);
INSTANTIATE_TEST_SUITE_P(Thumbnails, FaultMatrix, ::testing::ValuesIn(kThumbnailCases), CaseName);
INSTANTIATE_TEST_SUITE_P(EmptyObjects, FaultMatrix, ::testing::ValuesIn(kEmptyObjectCases), CaseName);

}  // namespace
