// Runs a program as a child process, as a user would from a shell, and
// collects what it printed and how it ended.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testing_support {

struct RunResult {
  int status = -1;   // exit status, or 128 + signal number
  std::string out;   // standard output
  std::string err;   // standard error
};

struct RunOptions {
  std::string dir;                          // working directory; empty: the test's own
  std::map<std::string, std::string> env;   // added to a minimal environment (PATH, HOME), or replacing its variables
  std::string input;                        // standard input; empty: /dev/null
  int timeoutSeconds = 120;                 // a run that takes longer is killed
  long fileSizeLimit = -1;                  // RLIMIT_FSIZE in bytes; -1: none
};

// The program is started as a shell starts a command: every signal at its
// default and none blocked, whatever the test process has set (a harness
// may ignore SIGPIPE or SIGXFSZ, and its children would inherit that). A
// case that wants a signal ignored sets it afterwards, or runs the program
// through /bin/sh with trap.
void ResetSignalsAsAShellDoes();

RunResult RunProgram(const std::string& path, const std::vector<std::string>& args, const RunOptions& options);

// A fresh, empty directory under the system's temporary folder, and its
// removal with everything in it.
std::string MakeTempDir();
void RemoveTree(const std::string& dir);

// The whole content of a file, or "<missing>".
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

}  // namespace testing_support
