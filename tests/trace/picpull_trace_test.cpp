// picpull-trace on traces of real runs (each fault kind of the simulated
// camera, the three programs, interruptions), on traces broken on purpose,
// and on input and output a user may hand it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/programs.h"
#include "tests/support/run_program.h"

namespace {

using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::WriteFile;

// Runs the trace tool as a child process and compares its exit status and output with expected
// text. Traces come from two helpers: Traced lets a download program talk to the simulated camera
// and hands back the path of what was recorded, and Fixture writes text a test has composed or
// altered. Tool then reads either one as a plain decode, with --summary or with --check. The
// statuses expected are 0 for a trace that was read, 1 for a protocol violation or a failed write,
// and 2 for refused input or arguments. The traces share one folder for the whole suite, so a name
// used twice replaces the earlier file.
const std::string kTool = PICPULL_TRACE_PATH;

// The helpers are static and keep no state but the folder's path, so a test depends on another
// only through the file names both use there.
class PicpullTrace : public testing::Test {
 protected:
  // Made once for the suite, not per test, so the folder outlives each test's fixture object;
  // TearDownTestSuite removes the tree before it frees the path, which it still needs for that.
  static void SetUpTestSuite() { dir_ = new std::string(testing_support::MakeTempDir()); }
  static void TearDownTestSuite() {
    testing_support::RemoveTree(*dir_);
    delete dir_;
  }

  // Runs program args against the simulated camera with camera options;
  // returns the trace's path.
  static std::string Traced(const std::string& name, const std::string& program, std::vector<std::string> args,
                            const std::string& camera, const std::string& keys = "") {
    const std::string run = *dir_ + "/" + name;
    WriteFile(run + ".keep", "");
    RunOptions o;
    // The program works in a throwaway folder, so the pictures it downloads go away with it after
    // the run. The trace is written outside that folder and stays for the test to read.
    o.dir = testing_support::MakeTempDir();
    o.env = {{"PICPULL_COM1", "camera"}, {"PICPULL_TRACE", run + ".trace"}};
    // An empty camera or keys string leaves its variable out of the environment given here, rather
    // than setting it to an empty value.
    if (!camera.empty()) o.env["PICPULL_CAMERA"] = camera;
    if (!keys.empty()) o.env["PICPULL_KEYS"] = keys;
    const RunResult r = RunProgram(program, args, o);
    testing_support::RemoveTree(o.dir);
    // The program's own exit status is not looked at, since many cases make it fail on purpose;
    // only a run that hangs counts against the test. It has to be an EXPECT, because gtest's
    // ASSERT macros cannot be used in a function that returns a value.
    EXPECT_FALSE(r.timedOut) << name;
    return run + ".trace";
  }

  static RunResult Tool(std::vector<std::string> args, const std::string& input = "") {
    RunOptions o;
    o.input = input;
    return RunProgram(kTool, args, o);
  }

  // Returns the full path, ready to be passed to Tool. Case names with blanks work as file names
  // because arguments go to the tool as separate strings, not through a shell.
  static std::string Fixture(const std::string& name, const std::string& text) {
    const std::string path = *dir_ + "/" + name;
    WriteFile(path, text);
    return path;
  }

  static std::string* dir_;
};
std::string* PicpullTrace::dir_ = nullptr;

// Each real run, what its decode flags and its summary says; every one
// keeps the protocol.
TEST_F(PicpullTrace, RealRunsKeepTheProtocolAndShowTheirAnomalies) {
  using testing_support::kPicpull115;
  using testing_support::kPicpull38;
  using testing_support::kPicpull57;
  // An empty camera means a run without a fault, and an empty decode or summary list means that
  // only the exit statuses and the silence of --check are tested.
  struct Case {
    std::string name, program;
    std::vector<std::string> args;
    std::string camera, keys;
    std::vector<std::string> decode;   // each in the decode
    std::vector<std::string> summary;  // each in the summary
  };
  // The numbers follow from the 2048-byte packets: picture 2 has 24586 bytes, 12 full packets
  // (24576) and a 13th of 10 bytes, so a bad head on packet 13 leaves 12 packets counted. Retries
  // are one fewer than passes, as in 10 passes and 9 retries. The 11520 of clean115 is 115200 baud
  // divided by the 10 bits of an 8N1 character.
  const std::vector<Case> cases = {
      {"clean57", kPicpull57, {"-t", "3"}, "", "",
       {"  speed 2 (19200)          answer 06", "count? ", "count = 14, ACK", "size = 3566, ACK",
        "picture data?            packet 1: 2048 bytes, checksum ok, ACK", "  packet 2  ", "end exit 0"},
       {"picture 1: 3566 bytes, 2 packets, 1 pass, 0 retries,", "total: 3 stored of 3, 67938 bytes", "0 retries"}},
      {"thumbs38", kPicpull38, {"-T"}, "", "",
       {"speed 3 (38400)", "thumbnail size?", "thumbnail data?", "error (0x27)?", "speed 0 (power-on)"},
       {"thumbnail 14: 3885 bytes", "total: 14 stored of 14"}},
      {"clean115", kPicpull115, {"-t", "1"}, "", "", {"speed 5 (115200)", "end exit 0"}, {"of 11520 ("}},
      {"checksum", kPicpull57, {"-t", "3"}, "fault=checksum:2.3", "",
       {"! checksum wrong", "! pass failed: checksum of packet 3"},
       {"picture 2: 24586 bytes, 13 packets, 2 passes, 1 retry", "1 retry;"}},
      {"late", kPicpull57, {"-t", "2"}, "fault=late:size:2", "",
       {"! the answer came after the program's read had given up", "no reply, ACK"}, {"1 retry;"}},
      {"reset", kPicpull57, {"-t", "3"}, "fault=reset:2.3", "",
       {"= line 19200 8N1", "! no packet", "! pass failed: wake-up without NAK"},
       {"picture 2: 24586 bytes, 13 packets, 3 passes, 2 retries"}},
      {"garbage", kPicpull57, {"-t", "2"}, "fault=garbage:2.13@0", "",
       {"! bad packet head", "! the program gives up after: bad head of packet 13", "end exit 1"},
       {"picture 2: 24586 bytes, 12 packets, 1 pass, 0 retries", "not stored"}},
      {"dup", kPicpull57, {"-t", "2"}, "fault=dup:status:2", "", {"! too long: 11 characters where 10 answer"}, {}},
      {"drop", kPicpull57, {"-t", "2"}, "fault=drop:status:2", "",
       {"! short reply: 9 of 10 characters", "! pass failed: short reply to status (0x10)?"}, {}},
      {"wake", kPicpull57, {"-t", "1"}, "fault=wake:2", "", {"wake                     ACK", "! answered 06, not NAK"}, {}},
      {"deaf", kPicpull57, {"-t", "1"}, "fault=deaf", "",
       {"wake                     no answer", "! the program gives up: the wake-up failed ten attempts"},
       {"total: 0 stored of 0"}},
      {"count", kPicpull57, {"-t", "1"}, "fault=drop:countx10", "",
       {"! the program gives up: the count failed ten times"}, {}},
      {"passes", kPicpull57, {"-t", "2"}, "fault=checksum:2.1x10", "",
       {"! the program gives up: ten passes failed"}, {"10 passes, 9 retries"}},
      {"empty", kPicpull57, {}, "fault=count:0", "", {"count = 0, ACK", "end exit 0"}, {"total: 0 stored of 0"}},
      {"noise", kPicpull57, {"-t", "4"}, "noise=1e-4", "", {"! pass failed"}, {}},
      {"ctrlc", kPicpull57, {"-t", "2"}, "", "500ms:^C", {"! the program was interrupted (Ctrl-C)"}, {}},
      {"ctrlz", kPicpull38, {"-t", "2"}, "", "1500ms:^Z", {"! abnormal termination"}, {}},
      {"rethumb", kPicpull115, {"-T"}, "fault=reset:t3.1,fault=drop:nak:1", "", {"! no answer"}, {}},
      {"sizevalue", kPicpull57, {"-t", "2"}, "fault=sizevalue:2", "",
       {"size = 24587, ACK", "! register reply checksum wrong (line", "size = 24586, ACK"}, {}},
      {"twovalues", kPicpull57, {"-t", "2"}, "fault=sizevalue:2x2", "",
       {"! register reply checksum wrong again, another value (24587): both refused"}, {}},
      {"replysum", kPicpull115, {"-T"}, "fault=replysum:bad", "",
       {"! register reply checksum wrong again, the same value: taken"}, {"total: 14 stored of 14"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trace = Traced(c.name, c.program, c.args, c.camera, c.keys);
    // Camera faults must not count as violations: --check judges what the program sent, so even a
    // run that gave up has to pass with no output at all.
    const RunResult check = Tool({"--check", trace});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(check.out, "");
    const RunResult decode = Tool({trace});
    EXPECT_EQ(decode.status, 0) << decode.err;
    // Each text is searched for in the whole output, so neither the order of the list nor the
    // number of times a text occurs is tested.
    for (const std::string& s : c.decode) EXPECT_NE(decode.out.find(s), std::string::npos) << s;
    const RunResult summary = Tool({"--summary", trace});
    EXPECT_EQ(summary.status, 0) << summary.err;
    for (const std::string& s : c.summary) EXPECT_NE(summary.out.find(s), std::string::npos) << s << "\n" << summary.out;
  }
}

// A clean trace broken on purpose: each break is named on its line.
TEST_F(PicpullTrace, CheckNamesTheLineOfEachBreak) {
  const std::string clean = ReadFile(Traced("base", testing_support::kPicpull57, {"-t", "1"}, ""));
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = clean.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(clean.substr(at, end - at));
  // Lines 5 to 16 are the speed request of value 2 at 19200 baud, line 5
  // its lead-in; the first line of a sequence found by its bytes.
  ASSERT_EQ(lines[4].substr(lines[4].find(' ')), " > 1b 19200");
  // Takes two bytes, the first and the sixth of a packet: "1b 10" matches where 1b is sent at i,
  // 43 at i + 1 and 10 at i + 5. The bytes between are not compared.
  auto find = [&](const std::string& bytes) {
    for (size_t i = 0; i + 1 < lines.size(); ++i)
      if (lines[i].find(" > " + bytes.substr(0, 2)) != std::string::npos &&
          lines[i + 5].find(" > " + bytes.substr(3, 2)) != std::string::npos && bytes.substr(0, 2) == "1b" &&
          lines[i + 1].find(" > 43") != std::string::npos)
        return i;
    // 0 stands for not found, which the assertion below turns into a failure. The type is spelled
    // out because both returns of the lambda must agree on size_t.
    return size_t{0};
  };
  const size_t status = find("1b 10");  // the status query: 1b 43 02 00 01 10 ...
  ASSERT_GT(status, 0u);
  // Ends every line again, the last one included, so that the tool does not take the altered trace
  // for one that was cut off.
  auto join = [](const std::vector<std::string>& l) {
    std::string s;
    for (const std::string& x : l) s += x + "\n";
    return s;
  };
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string violation;  // the first line of --check's output begins so
  };
  std::vector<Case> cases;
  {
    // Each case alters its own copy, so the breaks do not add up and every report can be traced to
    // a single change.
    std::vector<std::string> l = lines;  // line 8 1.5 ms early: 0.5 ms after line 7
    const long t = std::stol(l[7]);
    l[7] = std::to_string(t - 1500) + l[7].substr(l[7].find(' '));
    cases.push_back({"early", l, "line 8: sent 0.504 ms after the character before it"});
  }
  {
    std::vector<std::string> l = lines;  // the speed packet's value 2 made 7
    // Only the third byte of the packet changes, its time and speed do not. The report gives two
    // lines: that of the byte that does not fit, and that of the packet's first byte.
    l[6] = l[6].substr(0, l[6].find('>')) + "> 07 19200";
    cases.push_back({"changed", l, "line 7: 07 breaks off the packet begun at line 5"});
  }
  {
    std::vector<std::string> l = lines;  // the status query and its reply left out
    // Eight lines go, the query's own bytes, and the ten of the reply close up to index status.
    // The ACK is then at index status + 10, which is line status + 11.
    l.erase(l.begin() + static_cast<long>(status), l.begin() + static_cast<long>(status) + 8);
    // The ACK after the reply, ten received lines on, has nothing to follow.
    cases.push_back({"left out", l, "line " + std::to_string(status + 11) + ": ACK where the program sends no such thing"});
  }
  {
    // The status reply's checksum made wrong (its value is 1): the
    // program would ask again, not select a picture after the ACK.
    std::vector<std::string> l = lines;
    // Past the 8 lines of the query, the ninth of the reply's 10 characters. The ACK comes at
    // index status + 18, and the violation is expected one line later, at line status + 20, where
    // the program goes on instead of asking again.
    std::string& sum = l[status + 8 + 8];
    ASSERT_NE(sum.find(" < 01 "), std::string::npos) << sum;
    sum.replace(sum.find(" < 01 "), 6, " < 02 ");
    cases.push_back({"taken blind", l,
                     "line " + std::to_string(status + 20) + ": a status reply with a wrong checksum taken"});
  }
  {
    // The wake byte before the second speed request (line 18) moved behind
    // it: the sent characters from line 18 on keep their times and take
    // the speed request's bytes first.
    std::vector<std::string> l = lines;
    // Collects 13 sent lines, the wake byte and the 12 of the speed request, and skips the
    // received ones between them, whose places must not change.
    std::vector<size_t> sent;
    for (size_t i = 17; sent.size() < 13; ++i)
      if (l[i].find(" > ") != std::string::npos) sent.push_back(i);
    std::vector<std::string> bytes;
    // Shifts the bytes one place forward: the request's 12 come first and the wake's 00 last. With
    // the times untouched, the order is the only thing wrong, so the report is about sequence and
    // not about spacing.
    for (size_t k = 1; k < 13; ++k) bytes.push_back(l[sent[k]].substr(l[sent[k]].find('>') + 2, 2));
    bytes.push_back("00");
    for (size_t k = 0; k < 13; ++k) l[sent[k]].replace(l[sent[k]].find('>') + 2, 2, bytes[k]);
    cases.push_back({"swapped", l, "line 18: speed 4 (57600) where the program sends no such thing"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = Tool({"--check", Fixture(c.name, join(c.lines))});
    // Just the beginning of the output is compared, since one break may lead to further reports
    // after it.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out.substr(0, c.violation.size()), c.violation) << r.out;
  }
}

TEST_F(PicpullTrace, HandWrittenAnomalies) {
  // The opening the cases share: line settings and one wake byte. An answer at 3061 comes 1041 us
  // later, the time of two 10-bit characters at 19200 baud (about 521 us each).
  const std::string start =
      "12 = line 19200 8N1\n"
      "2020 > 00 19200\n";
  struct Case {
    std::string name, text;
    int checkStatus;
    std::string decode;  // in the decode
  };
  // Characters that arrive damaged or at another speed are anomalies and pass --check, as does
  // ending on a signal after the break. Sending again after the break, sending a byte of no known
  // sequence, or ending with status 0 after nothing but a wake-up are violations.
  const std::vector<Case> cases = {
      {"framing", start + "3061 < 9f 57600 FE\n24024 > 00 19200\n25065 < 15 19200\n", 0,
       "! framing error on 1 characters"},
      {"foreign", start + "3061 < 15 57600\n", 0, "! 1 characters at 57600 baud: the program's line runs at 19200"},
      {"break", start + "3061 < 15 19200\n9000 > 00 1200\n9500 = end signal 15\n", 0, "the program stops the camera"},
      {"after break", start + "3061 < 15 19200\n9000 > 00 1200\n40000 > 00 19200\n", 1, "protocol: wake after the break"},
      {"stranger", start + "3061 < 15 19200\n30000 > 41 19200\n", 1, "protocol: 41 fits no sequence"},
      {"status 0 early", start + "3061 < 15 19200\n9000 = end exit 0\n", 1, "protocol: the run ends with status 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Fixture(c.name, c.text);
    EXPECT_EQ(Tool({"--check", path}).status, c.checkStatus);
    const RunResult r = Tool({path});
    // The plain decode reports violations in its text but still ends with 0; only --check turns
    // them into a status.
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(c.decode), std::string::npos) << r.out;
  }
}

TEST_F(PicpullTrace, ACutTraceIsReadToItsCut) {
  const std::string whole = ReadFile(Traced("cut", testing_support::kPicpull57, {"-t", "1"}, ""));
  // Cut inside line 101, as a killed run leaves it.
  size_t at = 0;
  for (int i = 0; i < 100; ++i) at = whole.find('\n', at) + 1;
  // This is the file the run itself wrote, replaced by its shortened text; the full trace is
  // already held in memory.
  const std::string path = Fixture("cut.trace", whole.substr(0, at + 4));
  const RunResult decode = Tool({path});
  EXPECT_EQ(decode.status, 0) << decode.err;
  EXPECT_NE(decode.out.find("! cut off after line 100: no end line; the line after it"), std::string::npos)
      << decode.out;
  const RunResult check = Tool({"--check", path});
  EXPECT_EQ(check.status, 0);
  // A cut is no violation, so the status stays 0, but unlike a complete trace it gets a notice on
  // standard output. rfind with position 0 matches only at the very start.
  EXPECT_EQ(check.out.rfind("trace cut off after line 100", 0), 0u) << check.out;
  // Without the end line but with every line whole.
  const std::string noEnd = whole.substr(0, whole.rfind("= end"));
  // Cutting at "= end" leaves that line's time behind, so the text is cut back once more to the
  // last line end. What remains is whole lines, and the missing end line alone must be reported.
  EXPECT_NE(Tool({Fixture("noend.trace", noEnd.substr(0, noEnd.rfind('\n') + 1))}).out.find("! cut off"),
            std::string::npos);
}

TEST_F(PicpullTrace, InputAndOutputAsAUserHandsThem) {
  const std::string trace = Traced("io", testing_support::kPicpull57, {"-t", "1"}, "");
  const RunResult fromFile = Tool({trace});
  ASSERT_EQ(fromFile.status, 0);
  // No argument and "-" both mean standard input, and the decode must be identical to that of the
  // named file, so it cannot mention where the trace came from.
  EXPECT_EQ(Tool({}, ReadFile(trace)).out, fromFile.out);
  EXPECT_EQ(Tool({"-"}, ReadFile(trace)).out, fromFile.out);

  const RunResult notTrace = Tool({Fixture("bad", "12 = line 19200 8N1\n2020 > 00 19200\nhello\n")});
  EXPECT_EQ(notTrace.status, 2);
  // The message starts from the path as given, which ends in "bad", followed by the number of the
  // offending line.
  EXPECT_NE(notTrace.err.find("bad:3: not a trace line: \"hello\""), std::string::npos) << notTrace.err;
  // A single run of digits without a line end is refused at this length, whereas a few characters
  // left at the end of a trace are accepted as a cut.
  EXPECT_EQ(Tool({Fixture("long", std::string(100000, '1'))}).status, 2);

  const RunResult missing = Tool({*dir_ + "/none"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("cannot read"), std::string::npos);
  // An unknown option, two modes at once and two files are all usage errors, and share status 2
  // with unreadable input so that 1 stays free for violations and failed writes.
  EXPECT_EQ(Tool({"--frob"}).status, 2);
  EXPECT_EQ(Tool({"--check", "--summary", trace}).status, 2);
  EXPECT_EQ(Tool({trace, trace}).status, 2);
  const RunResult help = Tool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: picpull-trace", 0), 0u);
  EXPECT_EQ(Tool({"--version"}).out.rfind("picpull-trace ", 0), 0u);

  // A standard output that is full or closed: a message and status 1; a
  // pipe its reader closed: quietly, as a filter ends.
  for (const std::string redirect : {">/dev/full", ">&-"}) {
    SCOPED_TRACE(redirect);
    // The tool and the trace reach the shell as $0 and $1, so their paths need no escaping, while
    // the redirection is pasted into the script to be parsed as syntax. With exec the tool takes
    // the shell's place, and the status is its own.
    const RunResult r = RunProgram("/bin/sh", {"-c", "exec \"$0\" \"$1\" " + redirect, kTool, trace}, RunOptions{});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("picpull-trace: write error on standard output: "), std::string::npos) << r.err;
  }
  // head leaves after one line, so the tool may find its pipe closed while it is still writing.
  // That must not produce a message, hence the empty standard error.
  const RunResult head =
      RunProgram("/bin/sh", {"-c", "\"$0\" \"$1\" | head -n 1; echo status $?", kTool, trace}, RunOptions{});
  EXPECT_EQ(head.err, "");
  EXPECT_NE(head.out.find("= line 19200 8N1"), std::string::npos) << head.out;
}

}  // namespace
