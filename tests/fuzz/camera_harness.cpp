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
#include <memory>
#include <string>
#include <vector>

#include "app/cmdline.h"
#include "camera/packets.h"
#include "platform/bios.h"
#include "platform/process.h"
#include "serial/port.h"
#include "serial/receive.h"
#include "serial/stream.h"
#include "virtualpc/machine.h"

namespace fuzzing {
namespace {

using wire::Nanos;
using wire::WireChar;

constexpr Nanos kMs = 1'000'000;
constexpr Nanos kSecond = 1000 * kMs;
constexpr Nanos kTurnaround = 1 * kMs;
constexpr Nanos kPauseStep = 100 * kMs;
constexpr Nanos kTick = 54'925'494;  // a BIOS tick, rounded up

// The bounds every run keeps to. The program never waits longer than about
// two seconds for a byte, and a second more for the line to settle, before
// it sends again or gives up.
constexpr Nanos kIdleBound = 10 * kSecond;
// Once the camera is silent for good and the program has taken every byte
// it sent, the program's longest way to its end is a range download that
// has just stored a picture: the closing speed request's answer does not
// come (12 bytes, two step pauses, a read that gives up), then the next
// picture's pass fails and so do the nine passes after it. Each such pass
// is a wake byte at the program's speed whose read gives up, a settling of
// the line for the answer that may come late, one wake byte at 19200 baud
// whose read gives up, and a settling before the next pass's wake byte.
// The speed switch (ten attempts of a wake-up and a settling) and the
// count (ten tries of a request and a settling) take half of that, a
// thumbnail download less. Pauses are taken at the slowest program's 30 ms,
// and a second is added for the port accesses, prints and tick phases.
constexpr Nanos kStep = 30 * kMs;
constexpr Nanos kReadGivesUp = kReceiveSilenceTicks * kTick;
constexpr Nanos kSettles = kLateQuietTicks * kTick;
constexpr Nanos kWakeFails = 2 * kMs + kStep + kReadGivesUp;
constexpr Nanos kSilentPass = 2 * (kWakeFails + kSettles);
constexpr Nanos kSilentBound = (12 * 2 * kMs + 2 * kStep + kReadGivesUp) + 10 * kSilentPass + kSecond;
static_assert(kSilentBound < 64 * kSecond, "the manual page promises less than a minute and four seconds");
// How often a run looks whether the program has taken the camera's last
// byte from its receive ring: its silence counts from then.
constexpr Nanos kLookStep = 100 * kMs;
constexpr Nanos kBaseBound = 120 * kSecond;
constexpr Nanos kPerByteBound = 10 * kSecond;

// The camera's side of the line, played from the input. There is one for
// the process, started again for every run: what it queues reuses the
// memory of the runs before, and when it next has work is kept as a
// number, worked out only when its state changes, since the machine asks
// at every character and every wait.
class InputCamera {
 public:
  void Start(const uint8_t* data, size_t size) {
    data_ = data;
    size_ = size;
    pos_ = 0;
    queue_.clear();
    head_ = 0;
    baud_ = 19200;
    format_ = 0x03;
    requestLength_ = 0;
    payloadLength_ = 0;
    lastActivity_ = 0;
    exhausted_ = size == 0;
    quietFrom_ = 0;
    ringEmpty_ = false;
    bound_ = kBaseBound + static_cast<Nanos>(size) * kPerByteBound;
    stopped_ = false;
    finished_ = false;
    verdict_.clear();
    Update();
  }

  void Transmit(const WireChar& c) {
    lastActivity_ = std::max(lastActivity_, c.endNs);
    if (!stopped_ && Framed(c.value)) Answer(c.endNs);
    Update();
  }

  void ReceiverSettings(uint32_t baud, uint8_t format) {
    baud_ = baud;
    format_ = format;
  }

  Nanos NextEvent() const { return next_; }

  void Advance(Nanos now, std::vector<WireChar>& arrivals) {
    while (head_ < queue_.size() && queue_[head_].endNs <= now) {
      arrivals.push_back(queue_[head_]);
      lastActivity_ = std::max(lastActivity_, queue_[head_].endNs);
      ++head_;
    }
    if (head_ == queue_.size()) {
      queue_.clear();
      head_ = 0;
    }
    CheckBounds(now);
    Update();
  }

  const char* Failure() const { return verdict_.empty() || finished_ ? nullptr : verdict_.c_str(); }

  // After the run: nothing more happens on the line.
  void Finish() {
    stopped_ = true;
    finished_ = true;
    queue_.clear();
    head_ = 0;
    Update();
  }
  // The bound the run passed, or empty.
  const std::string& Verdict() const { return verdict_; }

 private:
  bool QueueEmpty() const { return head_ == queue_.size(); }

  void Update() {
    next_ = stopped_ ? wire::kNever
                     : std::min(QueueEmpty() ? wire::kNever : queue_[head_].endNs, Deadline());
  }

  void CheckBounds(Nanos now) {
    if (stopped_ || now < Deadline()) return;
    if (now >= bound_) {
      verdict_ = "the run took more machine time than its input allows";
    } else if (now >= lastActivity_ + kIdleBound) {
      verdict_ = "the program waited 10 s with nothing on the line";
    } else if (!ringEmpty_) {
      // Bytes the program has yet to read keep it going: its silence
      // starts once they are gone.
      if (LineState.count > 0) {
        quietFrom_ = now;
      } else {
        ringEmpty_ = true;
      }
      return;
    } else {
      verdict_ = "the program went on for " + std::to_string(kSilentBound / kSecond) +
                 " s after the camera fell silent";
    }
    // The machine reports the failure and ends the program.
    stopped_ = true;
  }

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
    if (exhausted_ && QueueEmpty()) d = std::min(d, ringEmpty_ ? quietFrom_ + kSilentBound : quietFrom_ + kLookStep);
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
    c.endNs = *at + wire::CharacterTime(baud_, format_);
    *at = c.endNs;
    queue_.push_back(c);
  }

  Nanos LastQueued() const { return QueueEmpty() ? Nanos{0} : queue_.back().endNs; }

  void Answer(Nanos requestEnd) {
    Nanos at = std::max(requestEnd + kTurnaround, LastQueued());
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
      quietFrom_ = std::max(requestEnd, LastQueued());
    }
  }

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
  std::vector<WireChar> queue_;  // in time order; those before head_ have arrived
  size_t head_ = 0;
  uint32_t baud_ = 19200;
  uint8_t format_ = 0x03;
  int requestLength_ = 0;   // bytes of the command packet under way
  int payloadLength_ = 0;
  Nanos lastActivity_ = 0;  // the end of the last character either way
  bool exhausted_ = false;
  Nanos quietFrom_ = 0;     // once exhausted: when the ring last held a byte, or the last answer ended
  bool ringEmpty_ = false;  // once exhausted: the program has taken every byte
  Nanos bound_ = 0;
  bool stopped_ = false;   // a bound was passed, or the run is over
  bool finished_ = false;  // the run is over
  std::string verdict_;
  Nanos next_ = wire::kNever;  // NextEvent, kept up to date by Update
};

InputCamera g_camera;

// What the machine holds in its first serial port: the camera above. The
// camera hears only from the machine, so the machine need not ask it for
// news before every wait.
class CameraSocket final : public wire::Line {
 public:
  void Transmit(const WireChar& c) override { g_camera.Transmit(c); }
  void ReceiverSettings(uint32_t baud, uint8_t format) override { g_camera.ReceiverSettings(baud, format); }
  Nanos NextEvent() const override { return g_camera.NextEvent(); }
  void Advance(Nanos now, std::vector<WireChar>& arrivals) override { g_camera.Advance(now, arrivals); }
  const char* Failure() const override { return g_camera.Failure(); }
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

// The private folder, made once per process, and its listing, kept open
// for every run (which goes into the folder by its descriptor): the
// listing is read again from its start after each run.
std::string g_dir;
int g_folder = -1;
DIR* g_listing = nullptr;

void RemoveFolder() {
  if (g_listing) closedir(g_listing);
  if (!g_dir.empty()) rmdir(g_dir.c_str());
}

// Where the folder goes: TMPDIR when set; else shared memory when the host
// has it, so that the program's files cost no disk (its fsync, the inodes
// of the files each run makes and removes); else /tmp.
std::string FolderParent() {
  const char* tmp = getenv("TMPDIR");
  if (tmp && *tmp) return tmp;
  if (access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
  return "/tmp";
}

void OpenFolder() {
  if (g_listing) return;
  std::string pattern = FolderParent() + "/picpull-fuzz-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    perror("camera harness: mkdtemp");
    std::abort();
  }
  g_dir = pattern;
  atexit(RemoveFolder);
  g_listing = opendir(g_dir.c_str());
  if (!g_listing) {
    perror("camera harness: opening the run's folder");
    std::abort();
  }
  g_folder = dirfd(g_listing);
  virtualpc::SetExitTrap(Landing);
}

// Reads and removes everything in the current folder (the private one).
std::map<std::string, std::string> TakeFiles() {
  std::map<std::string, std::string> files;
  rewinddir(g_listing);
  while (const dirent* e = readdir(g_listing)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string content;
    const int fd = open(name.c_str(), O_RDONLY);
    if (fd >= 0) {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
      close(fd);
    }
    files[name] = std::move(content);
    unlink(name.c_str());
  }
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
  LineLeftovers = Leftovers::kNone;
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
  OpenFolder();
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
  virtualpc::MachineOptions options;
  if (mode & 8) options.startTicks = kTicksPerDay - 1 - operand();
  const bool ctrlC = (mode & 0x30) == 0x30;
  if (mode & 0x10) options.keys = std::to_string(operand() * 100) + (ctrlC ? "ms:^C" : "ms:^Z");

  const int home = open(".", O_RDONLY | O_DIRECTORY);
  if (home < 0 || fchdir(g_folder) != 0) {
    perror("camera harness: entering the run's folder");
    std::abort();
  }

  ResetProgramState();
  g_camera.Start(data + at, size - at);
  // A line trace of the run, for looking into a finding.
  if (const char* trace = getenv("PICPULL_FUZZ_TRACE"); trace && *trace) options.trace = trace;
  virtualpc::StartMachine(std::move(options));
  virtualpc::PlugIntoCom1(std::make_unique<CameraSocket>());

  // The program takes over Ctrl-C while it runs; whoever runs the harness
  // has it back between runs.
  struct sigaction host;
  sigaction(SIGINT, nullptr, &host);
  run.status = RunProgram();
  sigaction(SIGINT, &host, nullptr);
  g_camera.Finish();
  run.machineTime = virtualpc::MachineTime();
  run.violation = g_camera.Verdict();
  // A run stopped at a bound or ended by the program in any other way than
  // through its port's shutdown leaves the port open.
  ShutdownPort();
  fflush(stdout);
  // Everything the run allocated is given back within the run, so that
  // the fuzzer's count of allocations and frees (which decides whether it
  // looks for a leak) sees only the program's own.
  virtualpc::StopMachine();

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
