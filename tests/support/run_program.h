// Runs a program as a child process, as a user would from a shell, and
// collects what it printed and how it ended.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

struct RunResult {
  int status = -1;   // exit status, or 128 + signal number
  std::string out;   // standard output
  std::string err;   // standard error
  bool timedOut = false;  // killed after options.timeoutSeconds
};

struct RunOptions {
  std::string dir;                          // working directory; empty: the test's own
  std::map<std::string, std::string> env;   // added to a minimal environment (PATH, HOME), or replacing its variables
  std::string input;                        // standard input; empty: /dev/null
  int timeoutSeconds = 120;                 // a run that takes longer is killed
  long fileSizeLimit = -1;                  // RLIMIT_FSIZE in bytes; -1: none
  // When set, the program's line trace comes on a pipe at its descriptor 3
  // (PICPULL_TRACE=/dev/fd/3) and goes here as it is written, so that a
  // long run's trace need not be kept whole.
  std::function<void(const char* data, size_t size)> trace;
};

// The program is started as a shell starts a command: every signal at its
// default and none blocked, whatever the test process has set (a harness
// may ignore SIGPIPE or SIGXFSZ, and its children would inherit that). A
// case that wants a signal ignored sets it afterwards, or runs the program
// through /bin/sh with trap.
void ResetSignalsAsAShellDoes();

// A program with its arguments and environment, made ready before fork,
// so that the child does between fork and exec only what a shell does
// there: it resets its signals and calls execve, both safe after fork.
// Every test and tool that starts a program starts it through this.
class Exec {
 public:
  Exec(const std::string& path, const std::vector<std::string>& args, std::vector<std::string> env);
  Exec(const Exec&) = delete;
  Exec& operator=(const Exec&) = delete;

  // The environment a test gives its programs: PATH and HOME, the
  // sanitizers' options of this process, then these variables, replacing
  // any of the same name.
  static std::vector<std::string> MinimalEnvironment(const std::map<std::string, std::string>& set);

  // In the child, once its descriptors and folder are in place. Ends with
  // status 127 if the program cannot be run.
  [[noreturn]] void InChild() const;

 private:
  std::vector<std::string> strings_;  // path, then the arguments, then the environment
  std::vector<char*> argv_, envp_;
};

RunResult RunProgram(const std::string& path, const std::vector<std::string>& args, const RunOptions& options);

// /bin/sh -c script as an ordinary user runs it, for cases about what a
// user may not write: run by RunProgram(shell.path, shell.args, ...). A
// test that runs as root (who may write anywhere) runs it as nobody,
// through setpriv, and hands every file under dir to nobody first.
struct UserShell {
  std::string path;
  std::vector<std::string> args;
};
UserShell ShellAsAUser(const std::string& script, const std::string& dir);

// A fresh, empty directory under the system's temporary folder, and its
// removal with everything in it.
std::string MakeTempDir();
void RemoveTree(const std::string& dir);

// The whole content of a file, or "<missing>".
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

}  // namespace testing_support
