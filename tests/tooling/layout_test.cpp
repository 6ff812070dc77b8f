// The arrows between the tree's rooms, as the includes and the links draw
// them: each room includes only from the rooms it may depend on, and its
// targets link none of those it must not (cmake/layout.cmake writes down
// what every target of the tree links when the tree is configured).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Room {
  const char* folder;
  std::vector<std::string> mayInclude;  // folders, or single headers
  std::vector<std::string> targets;     // its targets in the host's tree
  std::vector<std::string> mayNotLink;  // directly or through others
  const char* why;                      // what a forbidden link breaks
};

const std::vector<std::string> kCores = {"picpull_core57", "picpull_core115", "picpull_core38"};

std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const char* const kNoSimulator = "the platform knows no simulator; launch/ plugs it in";
const char* const kContractOnly =
    "the program's code links the platform's contract only; its entry picks the backend";
const std::vector<std::string> kBeyondTheContract = {"picpull_virtualpc", "picpull_host",   "picpull_host_base",
                                                     "picpull_wire",      "picpull_camsim", "picpull_launch"};

// What each room may include (quoted includes from the top of the tree),
// and what its targets must not link. camera/ builds into app/'s cores,
// and barepc/ is a build of its own.
const Room kRooms[] = {
    {"platform", {"platform/"}, {"picpull_platform"}, {"picpull_camsim", "camsim"}, kNoSimulator},
    {"serial", {"platform/", "serial/"}, {"picpull_serial"}, kBeyondTheContract, kContractOnly},
    {"camera", {"platform/", "serial/", "camera/", "build/"}, {}, {}, ""},
    {"app",
     {"platform/", "serial/", "camera/", "app/", "build/", "launch/virtual_pc.h"},
     kCores,
     kBeyondTheContract,
     kContractOnly},
    {"wire",
     {"wire/"},
     {"picpull_wire"},
     {"picpull_host_base", "picpull_host", "picpull_virtualpc", "picpull_camsim", "camsim"},
     "the wire is the words a UART and its far end share; it stands on nothing"},
    {"host", {"wire/", "host/"}, {"picpull_host_base", "picpull_host"}, {"picpull_camsim", "camsim"}, kNoSimulator},
    {"virtualpc",
     {"platform/", "wire/", "host/", "virtualpc/"},
     {"picpull_virtualpc"},
     {"picpull_camsim", "camsim"},
     kNoSimulator},
    {"launch", {"platform/", "wire/", "host/", "virtualpc/", "camsim/", "launch/"}, {"picpull_launch"}, {}, ""},
    {"camsim",
     {"wire/", "host/", "camsim/", "camera/protocol.h"},
     {"camsim", "picpull_camsim"},
     {"picpull_virtualpc", "picpull_host", "picpull_launch"},
     "camsim is at the far end of the wire, on the wire and the host's helpers alone"},
    {"barepc", {"platform/", "barepc/"}, {}, {}, ""},
    {"pcrun",
     {"wire/", "host/", "pcrun/", "barepc/channel_format.h"},
     {"pcrun", "picpull_pcrun"},
     {"picpull_virtualpc", "picpull_camsim"},
     "pcrun is a host tool; it needs the host layer alone"},
    {"trace",
     {"wire/", "camera/protocol.h", "camera/packets.h", "build/", "trace/"},
     {"picpull-trace"},
     With({"picpull_virtualpc", "picpull_host", "picpull_host_base", "picpull_launch", "picpull_camsim",
           "picpull_serial"},
          kCores),
     "picpull-trace reads traces: the trace parser and the packet catalogue, no machine"},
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

// Each target of the tree and everything it links, from the file the
// configuration writes: a line per target, its name first.
std::map<std::string, std::set<std::string>> LinkedTargets() {
  std::map<std::string, std::set<std::string>> linked;
  std::ifstream in(PICPULL_LAYOUT_LINKS);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string target, lib;
    words >> target;
    std::set<std::string>& libs = linked[target];
    while (words >> lib) libs.insert(lib);
  }
  return linked;
}

TEST(Layout, EachRoomLinksNoneOfWhatItMustNot) {
  const std::map<std::string, std::set<std::string>> linked = LinkedTargets();
  ASSERT_FALSE(linked.empty()) << "nothing read from " << PICPULL_LAYOUT_LINKS;
  for (const Room& room : kRooms) {
    SCOPED_TRACE(room.folder);
    for (const std::string& target : room.targets) {
      const auto it = linked.find(target);
      if (it == linked.end()) {
        ADD_FAILURE() << "no target " << target << " in the tree";
        continue;
      }
      for (const std::string& forbidden : room.mayNotLink) {
        EXPECT_FALSE(it->second.count(forbidden)) << target << " links " << forbidden << ": " << room.why;
      }
    }
  }
}

// The bare PC and the virtual PC's services each implement every contract
// header in a file of the same name.
TEST(Layout, EachBackendImplementsEachContractHeaderInAFileOfItsName) {
  const fs::path top = PICPULL_SOURCE_DIR;
  std::set<std::string> contract;
  for (const auto& entry : fs::directory_iterator(top / "platform")) {
    if (entry.path().extension() == ".h") contract.insert(entry.path().stem());
  }
  // registers.h is constants only: nothing to implement.
  contract.erase("registers");
  ASSERT_FALSE(contract.empty());
  for (const char* backend : {"virtualpc/services", "barepc"}) {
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
