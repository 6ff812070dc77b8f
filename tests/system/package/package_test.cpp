// The Debian package as a user gets it: what it says about itself, what it
// holds, and the programs it installs, run from where it installed them.
//
// As root (as CI runs) each test installs the package into a scratch root
// of its own with dpkg --root, which needs no Debian system in that root:
// an empty package database will do, and the dependencies, which the
// scratch root cannot hold, are checked from the package's control fields
// instead. Without root the package is unpacked with dpkg-deb -x.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "camsim/card.h"
#include "tests/support/run_program.h"

using namespace testing_support;

namespace {

const std::string kVersion = PICPULL_VERSION;
const std::string kPackageDir = PICPULL_PACKAGE_DIR;
const std::string kSourceDir = PICPULL_SOURCE_DIR;
const std::string kDocs = kSourceDir + "/docs";
const bool kHardened = PICPULL_HARDENED;
// A cross tree's architecture; empty in a tree for the machine's own.
const std::string kCrossArchitecture = PICPULL_DEB_ARCH;
// dpkg finds ldconfig and start-stop-daemon on the PATH, as root's has them.
const std::string kRootPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// A shell command line with its positional parameters ($1, $2, ...).
RunResult Shell(const std::string& script, const std::vector<std::string>& args, RunOptions options = {}) {
  std::vector<std::string> argv = {"-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram("/bin/sh", argv, options);
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The control fields of a package, each with its continuation lines.
std::map<std::string, std::string> ControlFields(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::string last;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == ' ' && !last.empty()) {
      fields[last].append(1, '\n').append(line, 1, std::string::npos);
    } else if (const size_t colon = line.find(": "); colon != std::string::npos) {
      last = line.substr(0, colon);
      fields[last] = line.substr(colon + 2);
    }
  }
  return fields;
}

// The package names of a Depends field, without their versions.
std::set<std::string> DependedOn(const std::string& depends) {
  std::set<std::string> names;
  std::istringstream in(depends);
  for (std::string item; std::getline(in, item, ',');) {
    std::istringstream words(item);
    std::string name;
    words >> name;
    names.insert(name);
  }
  return names;
}

struct Entry {
  std::string mode;    // as ls -l shows it
  std::string owner;   // user/group
  std::string target;  // of a symbolic link
};

// dpkg-deb --contents, by path, without the folders.
std::map<std::string, Entry> Contents(const std::string& listing) {
  std::map<std::string, Entry> entries;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    Entry e;
    std::string size, date, time, path, arrow;
    words >> e.mode >> e.owner >> size >> date >> time >> path >> arrow >> e.target;
    if (!e.mode.empty() && e.mode[0] != 'd') entries[path] = e;
  }
  return entries;
}

class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    deb_ = kPackageDir + "/picpull_" + kVersion + "_" + Architecture() + ".deb";
    ASSERT_TRUE(std::filesystem::is_regular_file(deb_)) << deb_ << " was not made";
    root_ = MakeTempDir();
    ASSERT_FALSE(root_.empty());
    RunResult r;
    if (asRoot()) {
      RunOptions o;
      o.env["PATH"] = kRootPath;
      r = Shell(
          "mkdir -p \"$1/var/lib/dpkg/info\" \"$1/var/lib/dpkg/updates\" && : >\"$1/var/lib/dpkg/status\" &&"
          " { [ -z \"$3\" ] || echo \"$3\" >\"$1/var/lib/dpkg/arch\"; } &&"
          " exec dpkg --root=\"$1\" --force-depends --install \"$2\"",
          {root_, deb_, kCrossArchitecture}, o);
    } else {
      r = Shell("exec dpkg-deb -x \"$2\" \"$1\"", {root_, deb_});
    }
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  void TearDown() override { RemoveTree(root_); }

  static bool asRoot() { return geteuid() == 0; }
  // The package's architecture: a cross tree's (which the scratch root's
  // dpkg is told of as a foreign one), or the machine's.
  static std::string Architecture() {
    if (!kCrossArchitecture.empty()) return kCrossArchitecture;
    return Trimmed(Shell("exec dpkg --print-architecture", {}).out);
  }

  // What a command prints on its standard output, which must succeed.
  static std::string Output(const std::string& script, const std::vector<std::string>& args) {
    const RunResult r = Shell(script, args);
    EXPECT_EQ(r.status, 0) << script << ": " << r.err;
    return r.out;
  }

  std::string deb_;
  std::string root_;
};

TEST_F(Package, TheOnlyPackageMadeIsNamedByItsVersionAndArchitecture) {
  std::vector<std::string> made;
  for (const auto& f : std::filesystem::directory_iterator(kPackageDir))
    if (f.path().extension() == ".deb") made.push_back(f.path().string());
  EXPECT_EQ(made, std::vector<std::string>{deb_});
}

TEST_F(Package, ControlFieldsSayWhatItIsAndWhatItNeeds) {
  std::map<std::string, std::string> fields = ControlFields(Output("exec dpkg-deb --field \"$1\"", {deb_}));
  EXPECT_EQ(fields["Package"], "picpull");
  EXPECT_EQ(fields["Version"], kVersion);
  EXPECT_EQ(fields["Architecture"], Architecture());
  EXPECT_EQ(fields["Section"], "graphics");
  EXPECT_EQ(fields["Priority"], "optional");
  EXPECT_NE(fields["Maintainer"].find(" <"), std::string::npos) << fields["Maintainer"];
  EXPECT_EQ(fields["Maintainer"].back(), '>') << fields["Maintainer"];
  // The libraries the binaries link, found by dpkg-shlibdeps: nothing a
  // test or a sanitizer brings in.
  EXPECT_EQ(DependedOn(fields["Depends"]),
            (std::set<std::string>{"libc6", "libgcc-s1", "libjpeg62-turbo", "libstdc++6"}))
      << fields["Depends"];
  // A one-line synopsis, then a description that names every program.
  const std::string& description = fields["Description"];
  const size_t synopsisEnd = description.find('\n');
  ASSERT_NE(synopsisEnd, std::string::npos) << description;
  EXPECT_GT(synopsisEnd, 10u);
  EXPECT_LT(synopsisEnd, 80u);
  for (const char* program : {"picpull57", "picpull115", "picpull38", "camsim", "picpull-trace"})
    EXPECT_NE(description.find(program, synopsisEnd), std::string::npos) << program;
}

TEST_F(Package, HoldsTheProgramsThePageUnderEachNameAndNothingElse) {
  const std::map<std::string, Entry> held = Contents(Output("exec dpkg-deb --contents \"$1\"", {deb_}));
  const std::string program = "-rwxr-xr-x", file = "-rw-r--r--", link = "lrwxrwxrwx";
  const std::map<std::string, Entry> expected = {
      {"./usr/bin/picpull57", {program, "root/root", ""}},
      {"./usr/bin/picpull115", {program, "root/root", ""}},
      {"./usr/bin/picpull38", {program, "root/root", ""}},
      {"./usr/bin/camsim", {program, "root/root", ""}},
      {"./usr/bin/picpull-trace", {program, "root/root", ""}},
      {"./usr/share/man/man1/picpull.1.gz", {file, "root/root", ""}},
      {"./usr/share/man/man1/picpull57.1.gz", {link, "root/root", "picpull.1.gz"}},
      {"./usr/share/man/man1/picpull115.1.gz", {link, "root/root", "picpull.1.gz"}},
      {"./usr/share/man/man1/picpull38.1.gz", {link, "root/root", "picpull.1.gz"}},
      {"./usr/share/man/man1/camsim.1.gz", {file, "root/root", ""}},
      {"./usr/share/man/man1/picpull-trace.1.gz", {file, "root/root", ""}},
      {"./usr/share/doc/picpull/copyright", {file, "root/root", ""}},
      {"./usr/share/doc/picpull/changelog.gz", {file, "root/root", ""}},
      {"./usr/share/doc/picpull/camera.md.gz", {file, "root/root", ""}},
      {"./usr/share/doc/picpull/trace.md.gz", {file, "root/root", ""}},
  };
  EXPECT_EQ(held.size(), expected.size());
  for (const auto& [path, e] : expected) {
    const auto it = held.find(path);
    ASSERT_NE(it, held.end()) << path << " is not in the package";
    EXPECT_EQ(it->second.mode, e.mode) << path;
    EXPECT_EQ(it->second.owner, e.owner) << path;
    EXPECT_EQ(it->second.target, e.target) << path;
  }
  for (const auto& [path, e] : held) EXPECT_TRUE(expected.count(path)) << path << " should not be in the package";

  // Installed, every name of a page opens the page as written, and the
  // camera's document is the one in the source.
  const std::string page = ReadFile(kDocs + "/picpull.1");
  for (const char* name : {"picpull", "picpull57", "picpull115", "picpull38"})
    EXPECT_EQ(Output("exec gzip -dc \"$1\"", {root_ + "/usr/share/man/man1/" + name + ".1.gz"}), page) << name;
  EXPECT_EQ(Output("exec gzip -dc \"$1\"", {root_ + "/usr/share/man/man1/camsim.1.gz"}), ReadFile(kDocs + "/camsim.1"));
  EXPECT_EQ(Output("exec gzip -dc \"$1\"", {root_ + "/usr/share/man/man1/picpull-trace.1.gz"}),
            ReadFile(kDocs + "/picpull-trace.1"));
  EXPECT_EQ(Output("exec gzip -dc \"$1\"", {root_ + "/usr/share/doc/picpull/camera.md.gz"}), ReadFile(kDocs + "/camera.md"));
  EXPECT_EQ(Output("exec gzip -dc \"$1\"", {root_ + "/usr/share/doc/picpull/trace.md.gz"}), ReadFile(kDocs + "/trace.md"));
}

TEST_F(Package, ManualPagesNameOnlyWhatThePackageHolds) {
  // Every path under /usr a page names, and every page its SEE ALSO names.
  const std::set<std::string> pages = {"picpull", "camsim", "picpull-trace"};
  for (const std::string& name : pages) {
    SCOPED_TRACE(name);
    const std::string text = ReadFile(kDocs + "/" + name + ".1");
    int paths = 0;
    for (size_t at = text.find("/usr/"); at != std::string::npos; at = text.find("/usr/", at + 1), ++paths) {
      const std::string path = text.substr(at, text.find_first_of(" \n\\;,)", at) - at);
      EXPECT_TRUE(std::filesystem::exists(root_ + path)) << path;
    }
    EXPECT_GT(paths, 0) << "the camera's document";
    const std::string seeAlso = text.substr(text.find(".SH SEE ALSO"));
    for (size_t at = seeAlso.find(".BR "); at != std::string::npos; at = seeAlso.find(".BR ", at + 1)) {
      std::string named = seeAlso.substr(at + 4, seeAlso.find(' ', at + 4) - at - 4);
      for (size_t dash; (dash = named.find("\\-")) != std::string::npos;) named.erase(dash, 1);
      EXPECT_TRUE(pages.count(named)) << named << " (1) is not in the package";
    }
  }
}

TEST_F(Package, CamsimsPageDescribesEveryOptionItTakes) {
  const std::string page = ReadFile(kDocs + "/camsim.1");
  const std::string usage = Output("exec \"$1\" --help", {root_ + "/usr/bin/camsim"});
  std::istringstream in(usage);
  int options = 0;
  for (std::string line; std::getline(in, line);) {
    // "  card=DIR   the memory card ...": the option's name, as the page
    // sets it in bold (.BI card= DIR).
    if (line.size() < 3 || line[0] != ' ' || line[2] == ' ') continue;
    const std::string name = line.substr(2, line.find('=') + 1 - 2);
    ++options;
    EXPECT_NE(page.find(".BI " + name + " "), std::string::npos) << name;
  }
  EXPECT_GT(options, 5) << usage;
  for (const char* flag : {"\\-\\-help", "\\-\\-version"}) EXPECT_NE(page.find(flag), std::string::npos) << flag;
}

TEST_F(Package, CopyrightIsMachineReadableWithTheProjectsLicence) {
  const std::string copyright = ReadFile(root_ + "/usr/share/doc/picpull/copyright");
  EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u)
      << copyright;
  EXPECT_NE(copyright.find("\nFiles: *\nCopyright: 2026 the picpull developers\nLicense: Expat\n"), std::string::npos)
      << copyright;
  // The licence's own paragraph holds LICENSE's text after its notice,
  // line for line.
  const std::string license = ReadFile(kSourceDir + "/LICENSE");
  const std::string notice = "Copyright (c) 2026 the picpull developers\n\n";
  ASSERT_NE(license.find(notice), std::string::npos) << license;
  std::string expected = "\nLicense: Expat\n";
  std::istringstream in(license.substr(license.find(notice) + notice.size()));
  for (std::string line; std::getline(in, line);) expected += line.empty() ? " .\n" : " " + line + "\n";
  EXPECT_NE(copyright.find(expected), std::string::npos) << copyright;
  // What every program links.
  for (const char* library : {"libc6", "libstdc++6", "libgcc-s1", "libjpeg62-turbo"})
    EXPECT_NE(copyright.find(library), std::string::npos) << library;
}

TEST_F(Package, ProgramsAreHardenedAsDebianBuildsThem) {
  for (const char* program : {"picpull57", "picpull115", "picpull38", "camsim", "picpull-trace"}) {
    SCOPED_TRACE(program);
    const std::string path = root_ + "/usr/bin/" + program;
    // Position-independent, relocations read-only once bound, and stripped
    // as Debian strips, whatever the flags.
    EXPECT_NE(Output("exec readelf -h \"$1\"", {path}).find("DYN (Position-Independent Executable"), std::string::npos);
    EXPECT_NE(Output("exec readelf -lW \"$1\"", {path}).find("GNU_RELRO"), std::string::npos);
    EXPECT_EQ(Output("exec readelf -SW \"$1\"", {path}).find(" .comment "), std::string::npos);
    if (!kHardened) continue;
    // With Debian's hardening flags, as scripts/build release builds: every
    // symbol bound at start, the C library's checked functions, the stack
    // protector.
    const std::string dynamic = Output("exec readelf -d \"$1\"", {path});
    EXPECT_NE(dynamic.find("BIND_NOW"), std::string::npos) << dynamic;
    const std::string symbols = Output("exec readelf --dyn-syms -W \"$1\"", {path});
    // The printf family's checked forms (clang, which builds the ARM trees,
    // checks only the v-forms in C++).
    EXPECT_NE(symbols.find("printf_chk@"), std::string::npos);
    EXPECT_NE(symbols.find("__stack_chk_fail"), std::string::npos);
  }
  if (!kHardened) GTEST_SKIP() << "this tree was not built with Debian's hardening flags (scripts/build release is)";
}

TEST_F(Package, VersionIsTheProjectsEverywhereItIsShown) {
  const std::string man = root_ + "/usr/share/man/man1/picpull.1.gz";
  const std::string changelog = root_ + "/usr/share/doc/picpull/changelog.gz";
  struct Case {
    std::string where;
    std::string script;
    std::string arg;
    std::string expected;  // what the first line of the output begins with
  };
  const std::vector<Case> cases = {
      {"package", "exec dpkg-deb --field \"$1\" Version", deb_, kVersion + "\n"},
      {"camsim", "exec \"$1\" --version", root_ + "/usr/bin/camsim", "camsim " + kVersion + "\n"},
      {"picpull-trace", "exec \"$1\" --version", root_ + "/usr/bin/picpull-trace", "picpull-trace " + kVersion + "\n"},
      {"changelog", "gzip -dc \"$1\" | head -n 1", changelog, "picpull (" + kVersion + ") "},
      // .TH title section date source: the source names the version.
      {"manual page", "gzip -dc \"$1\" | head -n 1 | sed 's/^\\.TH [^\"]*\"[^\"]*\" //'", man,
       "\"picpull " + kVersion + "\""},
  };
  for (const Case& c : cases) {
    const std::string out = Output(c.script, {c.arg});
    EXPECT_EQ(out.substr(0, c.expected.size()), c.expected) << c.where << ": " << out;
  }
}

TEST_F(Package, InstalledPicpull115FetchesTheSampleCard) {
  // Found on the PATH, as a user who installed the package runs it.
  const std::string dir = MakeTempDir();
  RunOptions o;
  o.dir = dir;
  o.env = {{"PATH", root_ + "/usr/bin:/usr/bin:/bin"}, {"PICPULL_COM1", "camera"}};
  const RunResult r = Shell(
      "[ \"$(command -v picpull115)\" = \"$1/usr/bin/picpull115\" ] || { echo not the installed program >&2; exit 99; }\n"
      "exec picpull115",
      {root_}, o);
  EXPECT_EQ(r.status, 0) << r.err;

  const std::vector<camsim::CardPicture>& card = camsim::SampleCard();
  ASSERT_EQ(card.size(), 14u);
  std::set<std::string> expected;
  for (size_t i = 0; i < card.size(); ++i) {
    char name[32];
    snprintf(name, sizeof name, "pic%05zu.jpg", i + 1);
    expected.insert(name);
    const host::Result<std::vector<uint8_t>> bytes = camsim::PictureBytes(card[i]);
    ASSERT_TRUE(bytes) << bytes.Reason();
    EXPECT_EQ(ReadFile(dir + "/" + name), std::string(bytes->begin(), bytes->end())) << name;
  }
  std::set<std::string> stored;
  for (const auto& f : std::filesystem::directory_iterator(dir)) stored.insert(f.path().filename().string());
  EXPECT_EQ(stored, expected);
  RemoveTree(dir);
}

TEST_F(Package, RemovingItLeavesNothingBehind) {
  if (!asRoot()) GTEST_SKIP() << "dpkg --root needs root";
  RunOptions o;
  o.env["PATH"] = kRootPath;
  const RunResult r = Shell("exec dpkg --root=\"$1\" --purge picpull", {root_}, o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> left;
  for (const auto& f : std::filesystem::recursive_directory_iterator(root_)) {
    const std::string path = f.path().string().substr(root_.size());
    // The package database and the folders that lead to it are dpkg's own.
    const std::string database = "/var/lib/dpkg";
    if (database.rfind(path, 0) != 0 && path.rfind(database + "/", 0) != 0) left.push_back(path);
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

TEST_F(Package, LintianFindsNoErrorsNorWarnings) {
  if (Shell("command -v lintian", {}).status != 0) GTEST_SKIP() << "lintian is not installed";
  const RunResult r = Shell("exec lintian \"$1\"", {deb_});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("E: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("W: "), std::string::npos) << r.out;
}

}  // namespace
