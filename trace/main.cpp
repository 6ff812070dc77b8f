// picpull-trace: reads a line trace (PICPULL_TRACE) as the camera protocol:
// the exchanges one a line, a summary, or a check of the program's side.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "trace/decoder.h"
#include "trace/input.h"
#include "trace/output.h"
#include "wire/trace_record.h"

namespace {

constexpr char kUsage[] =
    "Usage: picpull-trace [--summary | --check] [FILE]\n"
    "Reads a picpull line trace (PICPULL_TRACE) from FILE, or the standard input when FILE\n"
    "is missing or -, as the camera protocol.\n"
    "\n"
    "  (no option)  the download one exchange a line, with the anomalies under it\n"
    "  --summary    one line per picture or thumbnail, then the totals\n"
    "  --check      exit 0 when the program's side keeps the protocol, else list each\n"
    "               violation with its line number and exit 1\n"
    "  --help       this text\n"
    "  --version    the version\n";

// Returns the exit status for main to pass on.
int Usage(const char* message) {
  fprintf(stderr, "picpull-trace: %s\n%s", message, kUsage);
  return 2;
}

// The one Output, static: its buffer is not on the stack.
trace::Output g_out;

}  // namespace

// Exits with 0 when all went well, 1 for violations in check mode or a failed write, and 2 for bad
// usage or a trace that cannot be read or parsed.
int main(int argc, char** argv) {
  trace::Decoder::Mode mode = trace::Decoder::Mode::kDecode;
  const char* file = nullptr;
  bool modeGiven = false, noMoreOptions = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (!noMoreOptions && a == "--") {
      noMoreOptions = true;
    } else if (!noMoreOptions && (a == "--help" || a == "-h")) {
      fputs(kUsage, stdout);
      // Standard output is buffered, so a failed write, as on a full disk, may show only at the
      // flush.
      return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
    } else if (!noMoreOptions && a == "--version") {
      printf("picpull-trace %s\n", PICPULL_VERSION);
      return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
    } else if (!noMoreOptions && (a == "--summary" || a == "--check")) {
      // Refuses the same option given twice as well.
      if (modeGiven) return Usage("--summary and --check go one at a time");
      modeGiven = true;
      mode = a == "--summary" ? trace::Decoder::Mode::kSummary : trace::Decoder::Mode::kCheck;
    } else if (!noMoreOptions && a.size() > 1 && a[0] == '-') {
      char m[128];
      // The cut at 100 characters keeps the message within m.
      snprintf(m, sizeof m, "unknown option %.100s", argv[i]);
      return Usage(m);
    } else if (file) {
      return Usage("one trace at a time");
    } else {
      // A lone "-" also arrives here, since the option test above asks for more than one
      // character.
      file = argv[i];
    }
  }
  int fd = STDIN_FILENO;
  const char* name = "standard input";
  if (file && strcmp(file, "-") != 0) {
    name = file;
    do fd = open(file, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      fprintf(stderr, "picpull-trace: cannot read %s: %s\n", file, strerror(errno));
      return 2;
    }
  }

  // Static because the input's buffer alone takes 256 KiB, which would otherwise lie on the stack.
  static trace::LineInput input(fd, name);
  static trace::Decoder decoder(&g_out, mode);
  std::string_view line;
  wire::TraceRecord record;
  int status = 0;
  for (;;) {
    const trace::LineInput::Result r = input.Next(&line);
    if (r == trace::LineInput::Result::kEnd) break;
    if (r == trace::LineInput::Result::kError) {
      // What was decoded so far goes out before the message, so that the two appear in order on a
      // terminal.
      g_out.Flush();
      fprintf(stderr, "picpull-trace: %s\n", input.Error());
      return 2;
    }
    // A last line without its line end was cut in the middle of being
    // written: even one that parses may have lost digits, so it is left out.
    if (input.Unterminated()) break;
    if (!wire::ParseTraceRecord(line, &record)) {
      g_out.Flush();
      // The view has no terminating NUL, hence the explicit length, at most 60 characters.
      fprintf(stderr, "picpull-trace: %s:%lld: not a trace line: \"%.*s\"\n", name,
              static_cast<long long>(input.LineNumber()), static_cast<int>(line.size() < 60 ? line.size() : 60),
              line.data());
      return 2;
    }
    decoder.Record(record, input.LineNumber());
    // Nothing more can be shown once a write has failed; the flush at the end reports it.
    if (g_out.Error()) break;
  }
  if (!g_out.Error()) {
    decoder.Finish(input.Unterminated() ? input.LineNumber() - 1 : input.LineNumber(), input.Unterminated());
  }
  // Asked after Finish, so that violations reported there count too.
  if (mode == trace::Decoder::Mode::kCheck && decoder.ViolationCount() > 0) {
    g_out.Print("%lld %s\n", static_cast<long long>(decoder.ViolationCount()),
                decoder.ViolationCount() == 1 ? "violation" : "violations");
    status = 1;
  }
  // A failed write overrides the status, since the report is then incomplete.
  if (!g_out.Flush()) {
    fprintf(stderr, "picpull-trace: write error on standard output: %s\n", strerror(g_out.Error()));
    return 1;
  }
  return status;
}
