// The arrows between the tree's rooms, as the includes draw them: each room
// includes only from the rooms it may depend on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Room {
  const char* folder;
  std::vector<std::string> mayInclude;  // folders, or single headers
};

// What each room may include (quoted includes from the top of the tree).
const Room kRooms[] = {
    {"platform", {"platform/"}},
    {"serial", {"platform/", "serial/"}},
    {"camera", {"platform/", "serial/", "camera/", "build/"}},
    {"app", {"platform/", "serial/", "camera/", "app/", "build/", "launch/virtual_pc.h"}},
    {"wire", {"wire/"}},
    {"host", {"wire/", "host/"}},
    {"virtualpc", {"platform/", "wire/", "host/", "virtualpc/"}},
    {"launch", {"platform/", "wire/", "host/", "virtualpc/", "camsim/", "launch/"}},
    {"camsim", {"wire/", "host/", "camsim/", "camera/protocol.h"}},
    {"barepc", {"platform/", "barepc/"}},
    {"pcrun", {"wire/", "host/", "pcrun/", "barepc/channel_format.h"}},
    {"trace", {"wire/", "camera/protocol.h", "camera/packets.h", "build/", "trace/"}},
};

bool Allowed(const Room& room, const std::string& header) {
  for (const std::string& prefix : room.mayInclude) {
    if (prefix.back() == '/' ? header.rfind(prefix, 0) == 0 : header == prefix) return true;
  }
  return false;
}

std::vector<std::string> QuotedIncludes(const fs::path& file) {
  static const std::regex kInclude(R"(^\s*#\s*include\s*"([^"]+)\")");
  std::vector<std::string> found;
  std::ifstream in(file);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, kInclude)) found.push_back(m[1]);
  }
  return found;
}

TEST(Layout, EachRoomIncludesOnlyWhatItMayDependOn) {
  const fs::path top = PICPULL_SOURCE_DIR;
  for (const Room& room : kRooms) {
    SCOPED_TRACE(room.folder);
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(top / room.folder)) {
      const std::string ext = entry.path().extension();
      if (ext != ".h" && ext != ".cpp") continue;
      ++files;
      for (const std::string& header : QuotedIncludes(entry.path())) {
        EXPECT_TRUE(Allowed(room, header)) << entry.path().lexically_relative(top) << " includes " << header;
      }
    }
    EXPECT_GT(files, 0) << "no sources in " << room.folder;
  }
}

// The bare PC and the virtual PC each implement every contract header in a
// file of the same name.
TEST(Layout, EachBackendImplementsEachContractHeaderInAFileOfItsName) {
  const fs::path top = PICPULL_SOURCE_DIR;
  std::set<std::string> contract;
  for (const auto& entry : fs::directory_iterator(top / "platform")) {
    if (entry.path().extension() == ".h") contract.insert(entry.path().stem());
  }
  // registers.h is constants only: nothing to implement.
  contract.erase("registers");
  ASSERT_FALSE(contract.empty());
  for (const char* backend : {"virtualpc", "barepc"}) {
    for (const std::string& name : contract) {
      const fs::path file = top / backend / (name + ".cpp");
      ASSERT_TRUE(fs::exists(file)) << file.lexically_relative(top) << " is missing";
      bool includes = false;
      for (const std::string& header : QuotedIncludes(file)) includes |= header == "platform/" + name + ".h";
      EXPECT_TRUE(includes) << file.lexically_relative(top) << " does not include platform/" << name << ".h";
    }
  }
}

}  // namespace
