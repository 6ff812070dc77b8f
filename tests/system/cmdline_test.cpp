// The command line: what each argument list is read as, and every message
// and status of a rejected one.
#include <gtest/gtest.h>

#include "app/cmdline.h"

namespace {

struct Case {
  std::vector<std::string> args;
  int status;
  std::string err;
  int32_t start = 0;
  int32_t end = 65535;
  bool thumbnails = false;
};

// The arguments as a shell would show them, so that CTest's name for a
// case is the same in every build.
void PrintTo(const Case& c, std::ostream* os) {
  *os << "picpull57";
  for (const std::string& a : c.args) *os << ' ' << (a.empty() ? "''" : a);
}

class CommandLine : public testing::TestWithParam<Case> {};

TEST_P(CommandLine, ScansAsDocumented) {
  const Case& c = GetParam();
  std::vector<std::string> words = {"picpull57"};
  words.insert(words.end(), c.args.begin(), c.args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  RunSettings s;
  testing::internal::CaptureStderr();
  const int status = ScanCommandLine(static_cast<int>(words.size()), argv.data(), &s);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
  EXPECT_EQ(status, c.status);
  if (c.status == 0) {
    EXPECT_EQ(s.start, c.start);
    EXPECT_EQ(s.end, c.end);
    EXPECT_EQ(s.thumbnails, c.thumbnails);
  }
}

const char kUsage[] = "Usage picpull57 : -s speed -f startpage -t endpage [-T]\n";

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    testing::Values(
        Case{{}, 0, ""},
        Case{{"3", "-T"}, 0, ""},                              // a plain word ends the scan
        Case{{"-f", "0"}, 0, "", 0},
        Case{{"-f", "1"}, 0, "", 0},
        Case{{"-f", "-2"}, 0, "", -2},
        Case{{"-f", "5", "-t", "3"}, 1, "start page 4 must be smaller than end page 3\n"},
        Case{{"-f", "4", "-t", "3"}, 0, "", 3, 3},
        Case{{"-f", "3", "-t", "0"}, 0, "", 2, 0},
        Case{{"-f", "3", "-t", "-1"}, 0, "", 2, -1},
        Case{{"-t", "65535"}, 0, ""},
        Case{{"-f", "70000"}, 1, "start page 69999 must be smaller than end page 65535\n"},
        Case{{"-s", "57600"}, 0, ""},
        Case{{"-s", "115200", "-s", "9600"}, 0, ""},
        Case{{"-s", "14400"}, 1, "speed 14400 not support\n"},
        Case{{"-s", "fast"}, 1, "speed fast not support\n"},
        Case{{"-f", "-t", "5"}, 0, "", 0},                     // -t is -f's operand, 5 ends the scan
        Case{{"-x"}, 1, std::string("not supported option -x \n") + kUsage},
        Case{{"-"}, 1, std::string("not supported option - \n") + kUsage},
        Case{{"-F", "2"}, 1, std::string("not supported option -F \n") + kUsage},
        Case{{"-T", "-f", "2", "-t", "1"}, 0, "", 1, 1, true},
        Case{{"-Tz", "-fx", "3"}, 0, "", 2, 65535, true},     // only the second character counts
        Case{{"-f", "2", "-f", "6"}, 0, "", 5},                // the last one wins
        Case{{"-f"}, 1, "-f option needs operand number \n"},
        Case{{"-t"}, 1, "-t option needs operand number \n"},
        Case{{"-f", "1", "-s"}, 1, "-s option needs operand number \n"}));

TEST(ParseNumber, ReadsLikeA32BitDecimal) {
  const std::vector<std::pair<const char*, int32_t>> cases = {
      {"12", 12},          {"  +12abc", 12},  {"\t-7", -7},          {"", 0},
      {"fast", 0},         {"-", 0},          {"+-3", 0},            {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},             {"4294967297", 1},     // wraps modulo 2^32
      {"99999999999999999999", static_cast<int32_t>(1661992959u)}};
  for (const auto& [text, value] : cases) EXPECT_EQ(ParseNumber(text), value) << text;
}

}  // namespace
