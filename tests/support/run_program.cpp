/*
 * Runs a program in a child process with its own environment, signals and descriptors, gathers
 * what it prints, and adds small file helpers for tests. RunProgram builds an Exec before fork;
 * the child arranges its descriptors and folder and then calls InChild, while the parent reads the
 * pipes until they end or time runs out, then reaps the child. ShellAsAUser starts nothing itself,
 * it only builds a path and arguments for RunProgram.
 */
#include "tests/support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testing_support {

void ResetSignalsAsAShellDoes() {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
  }
  // The signal mask survives execve, just as ignored signals do, so it is emptied too.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The index splits one list in two: with two arguments, strings 0 to 2 go to argv_ and those from
// 3 on to envp_. Both hold pointers into strings_.
Exec::Exec(const std::string& path, const std::vector<std::string>& args, std::vector<std::string> env) {
  strings_.push_back(path);
  strings_.insert(strings_.end(), args.begin(), args.end());
  strings_.insert(strings_.end(), env.begin(), env.end());
  // strings_ no longer grows: its elements stay where they are.
  for (size_t i = 0; i < strings_.size(); ++i) (i <= args.size() ? argv_ : envp_).push_back(strings_[i].data());
  argv_.push_back(nullptr);
  envp_.push_back(nullptr);
}

std::vector<std::string> Exec::MinimalEnvironment(const std::map<std::string, std::string>& set) {
  std::map<std::string, std::string> vars = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp"}};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = getenv(name)) vars[name] = v;
  for (const auto& [k, v] : set) vars[k] = v;
  std::vector<std::string> env;
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  return env;
}

void Exec::InChild() const {
  ResetSignalsAsAShellDoes();
  // execve returns only when it fails. _exit then skips the exit handlers and output buffers
  // copied from the parent.
  execve(argv_[0], argv_.data(), envp_.data());
  _exit(127);
}

RunResult RunProgram(const std::string& path, const std::vector<std::string>& args, const RunOptions& options) {
  int out[2], err[2], in[2], trace[2] = {-1, -1};
  if (pipe(out) != 0 || pipe(err) != 0 || pipe(in) != 0) return {};
  if (options.trace && pipe(trace) != 0) return {};
  std::map<std::string, std::string> set = options.env;
  // emplace leaves a PICPULL_TRACE that the caller set in options.env as it is.
  if (options.trace) set.emplace("PICPULL_TRACE", "/dev/fd/3");
  const Exec exec(path, args, Exec::MinimalEnvironment(set));
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (options.input.empty()) {
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
    } else {
      dup2(in[0], 0);
    }
    for (int fd : {out[0], out[1], err[0], err[1], in[0], in[1], trace[0]})
      if (fd > 2) close(fd);
    // This comes after the loop above, which may have to free descriptor 3 first: done earlier,
    // the loop could close the trace again.
    if (trace[1] >= 0 && trace[1] != 3) {
      dup2(trace[1], 3);
      close(trace[1]);
    }
    if (!options.dir.empty() && chdir(options.dir.c_str()) != 0) _exit(126);
    if (options.fileSizeLimit >= 0) {
      // ulimit -f: a write past the limit raises SIGXFSZ, whose default
      // kills the process.
      struct rlimit limit = {static_cast<rlim_t>(options.fileSizeLimit), static_cast<rlim_t>(options.fileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    exec.InChild();
  }
  // The parent gives up its copies of the write ends, or its reads would never see the end of a
  // stream.
  close(out[1]);
  close(err[1]);
  close(in[0]);
  if (trace[1] >= 0) close(trace[1]);
  if (!options.input.empty()) {
    (void)!write(in[1], options.input.data(), options.input.size());
  }
  close(in[1]);

  RunResult r;
  // poll skips negative descriptors, so an unused trace and a stream that has ended (set to -1
  // below) need no special case.
  struct pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {trace[0], POLLIN, 0}};
  int open = trace[0] >= 0 ? 3 : 2;
  const time_t deadline = time(nullptr) + options.timeoutSeconds;
  std::vector<char> buf(1 << 16);
  while (open > 0) {
    // With a limit of 120 started at second 1000, the kill comes from second 1121 on. poll waits
    // at most a second, so a silent program is noticed too. What was read before stays in the
    // result.
    if (time(nullptr) > deadline) {
      r.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 3, 1000) <= 0) continue;
    for (int i = 0; i < 3; ++i) {
      // A closed pipe may report POLLHUP without POLLIN; the read then returns 0 and retires the
      // stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buf.data(), buf.size());
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else if (i == 2) {
        options.trace(buf.data(), static_cast<size_t>(n));
      } else {
        (i == 0 ? r.out : r.err).append(buf.data(), static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // A program killed by SIGKILL (9) gives 137, as in a shell.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

UserShell ShellAsAUser(const std::string& script, const std::string& dir) {
  if (geteuid() != 0) return {"/bin/sh", {"-c", script}};
  const struct passwd* nobody = getpwnam("nobody");
  const uid_t uid = nobody ? nobody->pw_uid : 65534;
  const gid_t gid = nobody ? nobody->pw_gid : 65534;
  std::error_code ec;
  // lchown changes a symbolic link itself, not its target. An error ends the walk, and a refused
  // change of owner is passed over.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    (void)!lchown(it->path().c_str(), uid, gid);
  (void)!lchown(dir.c_str(), uid, gid);
  // Without --clear-groups the shell would keep root's supplementary groups and what they may
  // write.
  return {"/usr/bin/setpriv",
          {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups", "/bin/sh", "-c",
           script}};
}

std::string MakeTempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "picpull-test-XXXXXX").string();
  // mkdtemp fills in the X's in place; an empty string means that no directory was made.
  if (!mkdtemp(t.data())) return "";
  return t;
}

void RemoveTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "<missing>";
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

}  // namespace testing_support
