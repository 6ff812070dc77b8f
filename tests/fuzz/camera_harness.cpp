#include "tests/fuzz/camera_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <setjmp.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/cmdline.h"
#include "camera/packets.h"
#include "platform/bios.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "serial/port.h"
#include "serial/receive.h"
#include "serial/stream.h"

namespace fuzzing {
namespace {

using platform::Nanos;
using platform::WireChar;

constexpr Nanos kMs = 1'000'000;
constexpr Nanos kSecond = 1000 * kMs;
constexpr Nanos kTurnaround = 1 * kMs;
constexpr Nanos kPauseStep = 100 * kMs;
// The bounds every run keeps to. The program never waits longer than about
// two seconds for a byte before it sends again or gives up, and once the
// camera is silent its retries (ten passes of a wake-up that times out)
// take about half a minute.
constexpr Nanos kIdleBound = 10 * kSecond;
constexpr Nanos kSilentBound = 60 * kSecond;
constexpr Nanos kBaseBound = 120 * kSecond;
constexpr Nanos kPerByteBound = 10 * kSecond;

// The camera's side of the line, played from the input.
class InputLine : public platform::Line {
 public:
  InputLine(const uint8_t* data, size_t size)
      : data_(data), size_(size), bound_(kBaseBound + static_cast<Nanos>(size) * kPerByteBound) {
    if (size_ == 0) exhausted_ = true;
  }

  void Transmit(const WireChar& c) override {
    lastActivity_ = std::max(lastActivity_, c.endNs);
    if (stopped_) return;
    if (Framed(c.value)) Answer(c.endNs);
  }

  void ReceiverSettings(uint32_t baud, uint8_t format) override {
    baud_ = baud;
    format_ = format;
  }

  Nanos NextEvent() const override {
    if (stopped_) return platform::kNever;
    return std::min(queue_.empty() ? platform::kNever : queue_.front().endNs, Deadline());
  }

  void Advance(Nanos now, std::vector<WireChar>& arrivals) override {
    while (!queue_.empty() && queue_.front().endNs <= now) {
      arrivals.push_back(queue_.front());
      lastActivity_ = std::max(lastActivity_, queue_.front().endNs);
      queue_.pop_front();
    }
    if (stopped_ || now < Deadline()) return;
    if (now >= bound_) {
      verdict_ = "the run took more machine time than its input allows";
    } else if (now >= lastActivity_ + kIdleBound) {
      verdict_ = "the program waited 10 s with nothing on the line";
    } else if (LineState.count > 0) {
      // Bytes the program has yet to read keep it going: its silence
      // starts once they are gone.
      quietFrom_ = now;
      return;
    } else {
      verdict_ = "the program went on for 60 s after the camera fell silent";
    }
    // The machine reports the failure and ends the program.
    stopped_ = true;
  }

  const char* Failure() const override {
    return verdict_.empty() || finished_ ? nullptr : verdict_.c_str();
  }

  // After the run: nothing more happens on the line.
  void Finish() {
    stopped_ = true;
    finished_ = true;
    queue_.clear();
  }
  // The bound the run passed, or empty.
  const std::string& Verdict() const { return verdict_; }

 private:
  // Follows the program's transmission; true when c completes a request.
  bool Framed(uint8_t c) {
    if (requestLength_ == 0) {
      if (c != 0x1B) return true;  // a wake byte or an ACK
      requestLength_ = 1;
      return false;
    }
    if (requestLength_ == 2) payloadLength_ = c;
    if (requestLength_ == 3) payloadLength_ |= c << 8;
    ++requestLength_;
    if (requestLength_ < kPacketHeadSize || requestLength_ < kPacketHeadSize + payloadLength_ + 2) return false;
    requestLength_ = 0;
    return true;
  }

  Nanos Deadline() const {
    Nanos d = std::min(bound_, lastActivity_ + kIdleBound);
    if (exhausted_ && queue_.empty()) d = std::min(d, quietFrom_ + kSilentBound);
    return d;
  }

  bool Take(uint8_t* b) {
    if (pos_ >= size_) return false;
    *b = data_[pos_++];
    return true;
  }

  void Send(Nanos* at, uint8_t value) {
    WireChar c;
    c.value = value;
    c.baud = baud_;
    c.format = format_;
    c.endNs = *at + platform::CharacterTime(baud_, format_);
    *at = c.endNs;
    queue_.push_back(c);
  }

  void Answer(Nanos requestEnd) {
    Nanos at = std::max(requestEnd + kTurnaround, queue_.empty() ? Nanos{0} : queue_.back().endNs);
    uint8_t control;
    bool more = true;
    while (more && Take(&control)) {
      more = (control & 0x20) != 0;
      const int n = control & 0x1F;
      switch (control >> 6) {
        case 0:
          for (int i = 0; i < n; ++i) {
            uint8_t b;
            if (!Take(&b)) break;
            Send(&at, b);
          }
          break;
        case 1:
          at += n * kPauseStep;
          break;
        case 2: {
          uint8_t value[4] = {static_cast<uint8_t>(n - 1), 0, 0, 0};
          if (n == 0) {
            for (uint8_t& b : value) {
              if (!Take(&b)) b = 0;
            }
          }
          for (uint8_t b : {0x03, 0x00, 0x04, 0x00}) Send(&at, b);
          for (uint8_t b : value) Send(&at, b);
          const uint16_t sum = Checksum(value, 4);
          Send(&at, static_cast<uint8_t>(sum));
          Send(&at, static_cast<uint8_t>(sum >> 8));
          break;
        }
        case 3: {
          uint8_t low = 0, high = 0;
          if (!Take(&low) || !Take(&high)) break;
          const int length = low | (high << 8);
          Send(&at, (n & 1) ? 0x03 : 0x02);
          Send(&at, 0x00);
          Send(&at, low);
          Send(&at, high);
          uint16_t sum = 0;
          int sent = 0;
          for (uint8_t b; sent < length && Take(&b); ++sent) {
            Send(&at, b);
            sum = static_cast<uint16_t>(sum + b);
          }
          if (sent < length) break;  // cut short with the input
          if (n & 2) sum = static_cast<uint16_t>(sum + 1);
          Send(&at, static_cast<uint8_t>(sum));
          Send(&at, static_cast<uint8_t>(sum >> 8));
          break;
        }
      }
    }
    if (pos_ >= size_ && !exhausted_) {
      exhausted_ = true;
      quietFrom_ = std::max(requestEnd, queue_.empty() ? Nanos{0} : queue_.back().endNs);
    }
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  std::deque<WireChar> queue_;  // in time order
  uint32_t baud_ = 19200;
  uint8_t format_ = 0x03;
  int requestLength_ = 0;   // bytes of the command packet under way
  int payloadLength_ = 0;
  Nanos lastActivity_ = 0;  // the end of the last character either way
  bool exhausted_ = false;
  Nanos quietFrom_ = 0;     // once exhausted: when the last answer ended
  Nanos bound_;
  bool stopped_ = false;   // a bound was passed, or the run is over
  bool finished_ = false;  // the run is over
  std::string verdict_;
};

// Where Exit and Abort land during a run, and the command line it runs.
jmp_buf g_landing;
bool g_running = false;
int g_status = -1;
std::vector<std::string> g_words;
std::vector<char*> g_argv;

[[noreturn]] void Landing(int status) {
  if (!g_running) {
    fprintf(stderr, "camera harness: the program ended outside a run (status %d)\n", status);
    std::abort();
  }
  g_running = false;
  g_status = status;
  longjmp(g_landing, 1);
}

std::string g_dir;

void RemoveFolder() {
  if (!g_dir.empty()) rmdir(g_dir.c_str());
}

// The private folder, made once per process.
const std::string& Folder() {
  if (g_dir.empty()) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/picpull-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) {
      perror("camera harness: mkdtemp");
      std::abort();
    }
    g_dir = pattern;
    atexit(RemoveFolder);
    platform::SetExitTrap(Landing);
  }
  return g_dir;
}

// Reads and removes everything in the current folder.
std::map<std::string, std::string> TakeFiles() {
  std::map<std::string, std::string> files;
  DIR* d = opendir(".");
  if (!d) return files;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string content;
    if (FILE* f = fopen(name.c_str(), "rb")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
      fclose(f);
    }
    files[name] = std::move(content);
    unlink(name.c_str());
  }
  closedir(d);
  return files;
}

// Whether name is what a download stores: the kind's prefix, a picture
// number of 1 to 32767 in at least width digits, ".jpg".
bool IsDownloadName(const std::string& name, const std::string& kind, size_t width) {
  if (name.size() < kind.size() + width + 4 || name.size() > kind.size() + 9) return false;
  if (name.compare(0, kind.size(), kind) != 0 || name.compare(name.size() - 4, 4, ".jpg") != 0) return false;
  long number = 0;
  for (size_t i = kind.size(); i < name.size() - 4; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    number = number * 10 + (name[i] - '0');
  }
  return number >= 1 && number <= 32767;
}

// What a fresh process finds in the program's module state that a run
// changes and the next does not set before use.
void ResetProgramState() {
  memset(PageCountReply, 0, sizeof PageCountReply);
  memset(PictureSizeReply, 0, sizeof PictureSizeReply);
  memset(ThumbnailSizeReply, 0, sizeof ThumbnailSizeReply);
  SetSelectedPicture(1);
  LineState = {};
  // The driver keeps its internal read buffer for the whole process; a
  // read of nothing hands it out, and a fixed fill keeps one run's bytes
  // from showing through in the next.
  int32_t none = 0;
  if (uint8_t* internal = ReadWithTimeout(0, nullptr, &none)) memset(internal, 0xA5, kInternalBufferStart);
}

// Runs the program as its entry does and returns its exit status. Nothing
// here lives across the jump back but globals.
int RunProgram() {
  g_running = true;
  if (setjmp(g_landing) == 0) Exit(RunPicpull(static_cast<int>(g_words.size()), g_argv.data()));
  return g_status;
}

}  // namespace

CameraRun RunCameraInput(const uint8_t* data, size_t size) {
  const std::string& folder = Folder();
  CameraRun run;

  // The command line and the machine from the first byte and its operands.
  size_t at = 0;
  const uint8_t mode = size > 0 ? data[at++] : 0;
  auto operand = [&] { return at < size ? data[at++] : uint8_t{0}; };
  g_words.assign({"picpull57"});
  if (mode & 1) g_words.push_back("-T");
  for (const auto& [bit, option] : {std::pair{2, "-f"}, std::pair{4, "-t"}}) {
    if (!(mode & bit)) continue;
    g_words.push_back(option);
    g_words.push_back(std::to_string(static_cast<int8_t>(operand())));
  }
  g_argv.clear();
  for (std::string& w : g_words) g_argv.push_back(w.data());
  g_argv.push_back(nullptr);
  platform::MachineOptions options;
  if (mode & 8) options.startTicks = kTicksPerDay - 1 - operand();
  const bool ctrlC = (mode & 0x30) == 0x30;
  if (mode & 0x10) options.keys = std::to_string(operand() * 100) + (ctrlC ? "ms:^C" : "ms:^Z");

  const int home = open(".", O_RDONLY | O_DIRECTORY);
  if (home < 0 || chdir(folder.c_str()) != 0) {
    perror("camera harness: entering the run's folder");
    std::abort();
  }

  ResetProgramState();
  InputLine* line;  // the machine owns it
  {
    auto owned = std::make_unique<InputLine>(data + at, size - at);
    line = owned.get();
    options.line = std::move(owned);
    // A line trace of the run, for looking into a finding.
    if (const char* trace = getenv("PICPULL_FUZZ_TRACE"); trace && *trace) options.trace = trace;
    platform::StartMachine(std::move(options));
  }

  // The program takes over Ctrl-C while it runs; whoever runs the harness
  // has it back between runs.
  struct sigaction host;
  sigaction(SIGINT, nullptr, &host);
  run.status = RunProgram();
  sigaction(SIGINT, &host, nullptr);
  line->Finish();
  run.machineTime = platform::MachineTime();
  run.violation = line->Verdict();
  // A run stopped at a bound or ended by the program in any other way than
  // through its port's shutdown leaves the port open.
  ShutdownPort();
  fflush(stdout);

  run.files = TakeFiles();
  const bool expected = run.status == 0 || run.status == 1 || run.status == 3 || (run.status == 2 && ctrlC);
  if (run.violation.empty() && !expected) {
    run.violation = "exit status " + std::to_string(run.status);
  }
  for (const auto& [name, content] : run.files) {
    if (!run.violation.empty()) break;
    if (name[0] == '.') {
      run.violation = "temporary file left: " + name;
    } else if (!((mode & 1) ? IsDownloadName(name, "thumb", 3) : IsDownloadName(name, "pic", 5))) {
      run.violation = "a file the run has no business writing: " + name;
    }
  }

  if (fchdir(home) != 0) {
    perror("camera harness: leaving the run's folder");
    std::abort();
  }
  close(home);
  // Status 2 without a Ctrl-C typed is the program's answer to one from
  // the host, meant for whoever runs the harness.
  if (run.status == 2 && !ctrlC) raise(SIGINT);
  return run;
}

}  // namespace fuzzing
