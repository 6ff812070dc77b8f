/*
 * Measures the wall time and peak memory of the trace tool on a long trace. One traced download
 * supplies the lines, copies of it are strung together with shifted times until there are enough,
 * and the tool then reads the result in a child process.
 */
#include "bench/trace_decode.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "host/host.h"
#include "tests/support/run_program.h"

namespace bench {

namespace {

// Appends the lines of one run's trace to out with offset added to each
// time; returns the number of lines, and the last time in *last.
int64_t AppendShifted(FILE* in, FILE* out, int64_t offset, int64_t* last) {
  char line[256];
  int64_t n = 0;
  while (fgets(line, sizeof line, in)) {
    char* rest = nullptr;
    // rest is left just after the number, so everything behind the time, newline included, is
    // copied unchanged.
    const long long t = strtoll(line, &rest, 10);
    *last = t + offset;
    fprintf(out, "%lld%s", static_cast<long long>(*last), rest);
    ++n;
  }
  return n;
}

}  // namespace

TraceDecode MeasureTraceDecode(const std::string& dir, const std::string& picpull57, const std::string& tool,
                               int64_t minLines) {
  TraceDecode d;
  const std::string run = dir + "/trace-run";
  const std::string one = dir + "/one.trace", many = dir + "/many.trace";
  mkdir(run.c_str(), 0755);
  testing_support::RunOptions o;
  o.dir = run;
  o.env = {{"PICPULL_COM1", "camera"}, {"PICPULL_TRACE", one}};
  const testing_support::RunResult r = testing_support::RunProgram(picpull57, {}, o);
  if (r.status != 0) {
    d.why = "picpull57 ended with status " + std::to_string(r.status);
    return d;
  }
  FILE* out = fopen(many.c_str(), "w");
  if (!out) {
    d.why = "cannot write " + many;
    return d;
  }
  int64_t offset = 0, last = 0;
  while (d.lines < minLines) {
    FILE* in = fopen(one.c_str(), "r");
    if (!in) break;
    d.lines += AppendShifted(in, out, offset, &last);
    fclose(in);
    // Keeps the times rising from copy to copy: after a last time of 5,000,000 the next copy's
    // line at 200 becomes 6,000,200.
    offset = last + 1'000'000;
  }
  // fclose() writes out what is still buffered, so a full disk may show only here; too few lines
  // means the trace could not be reopened.
  if (fclose(out) != 0 || d.lines < minLines) {
    d.why = "cannot make the long trace";
    return d;
  }
  unlink(one.c_str());
  const int64_t start = host::HostMonotonicNs();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execl(tool.c_str(), tool.c_str(), many.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl() fails; the status check below then reports it.
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  // wait4() gives the usage of this child alone, without the download that ran before it.
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) {
    d.why = "cannot run picpull-trace";
    return d;
  }
  d.wallNs = host::HostMonotonicNs() - start;
  d.maxRssKiB = usage.ru_maxrss;
  unlink(many.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    d.why = "picpull-trace ended with status " + std::to_string(status);
    return d;
  }
  d.ok = true;
  return d;
}

}  // namespace bench
