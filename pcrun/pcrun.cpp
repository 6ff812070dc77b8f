// pcrun: runs a program's kernel under QEMU against camsim, or collects
// from a real PC, standing in for the console, disk and keyboard the bare
// PC lacks, and ends with the program's status (1 when it could not run
// the program or store one of its files). docs/bare-pc.md describes its
// channel, variables and signals.
//
//   pcrun --kernel FILE --camsim FILE [--qemu FILE] -- ARGV0 [ARGS...]
//   pcrun --image FILE --camsim FILE [--qemu FILE]
//   pcrun --collect FILE      (a serial device, a FIFO, a file, or - for the standard input)
//   pcrun --command-line -- ARGV0 [ARGS...]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "barepc/channel_format.h"
#include "pcrun/collector.h"
#include "pcrun/keys.h"
#include "pcrun/serial_channel.h"

namespace {

constexpr int kFailure = 1;
constexpr uint8_t kCtrlC = 0x03;
// Far past the longest the program itself stays silent (docs/bare-pc.md).
constexpr long kDefaultSilenceSeconds = 600;
// Far past the longest QEMU takes to boot a kernel or an image.
constexpr long kDefaultBootSeconds = 60;
// The paced channel: 10 bits a byte at the channel's speed, and what may
// come at once after a pause (a 16550's FIFO and then some).
constexpr wire::Nanos kPacedByte = 10 * 1'000'000'000LL / barepc::channel::kSerialChannelBaud;
constexpr wire::Nanos kPacedBurst = 64 * kPacedByte;
// How long QEMU may take to end by itself once the kernel has sent its
// exit frame and used the exit device.
constexpr int kExitGraceMs = 5000;

volatile sig_atomic_t g_interrupts = 0;
volatile sig_atomic_t g_terminate = 0;
void OnInterrupt(int) { g_interrupts = g_interrupts + 1; }
void OnTerminate(int sig) { g_terminate = sig; }

wire::Nanos Monotonic() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<wire::Nanos>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
  int err = -1;  // its standard error, or -1: ours
};

// Starts args in a process group of its own, so that a Ctrl-C at the
// terminal reaches pcrun alone, and bound to pcrun's life.
bool Start(const std::vector<std::string>& args, bool captureErr, Child* child) {
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  // What this made so far, closed when a later step fails; errno kept.
  const auto fail = [&] {
    const int error = errno;
    for (int fd : {out[0], out[1], err[0], err[1]})
      if (fd >= 0) close(fd);
    errno = error;
    return false;
  };
  if (pipe2(out, O_CLOEXEC) != 0) return fail();
  if (captureErr && pipe2(err, O_CLOEXEC) != 0) return fail();
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return fail();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    dup2(out[1], 1);
    if (captureErr) dup2(err[1], 2);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, 0);
    // The child has exactly 0, 1 and 2, whatever pcrun itself was handed.
    if (close_range(3, ~0U, 0) != 0) {
      const long most = sysconf(_SC_OPEN_MAX);
      for (long fd = 3; fd < (most > 0 && most < 65536 ? most : 65536); ++fd) close(static_cast<int>(fd));
    }
    // As a shell would start it, whatever pcrun was handed or set.
    for (int sig : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    fprintf(stderr, "pcrun: cannot start %s: %s\n", argv[0], strerror(errno));
    _exit(127);
  }
  close(out[1]);
  if (captureErr) close(err[1]);
  child->pid = pid;
  child->out = out[0];
  child->err = captureErr ? err[0] : -1;
  return true;
}

int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits up to graceMs for pid to end by itself, then ends it with sig.
int Stop(pid_t pid, int graceMs, int sig) {
  for (int waited = 0; waited < graceMs; waited += 10) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 && errno != EINTR) break;
    usleep(10'000);
  }
  kill(pid, sig);
  return Reap(pid);
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  for (;;) {
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return line;
    line += c;
  }
}

std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// Whether fd has something to read (or its end) within ms.
bool Readable(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  int r;
  while ((r = poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  return r > 0;
}

// Each argument percent-encoded, as the kernel's command line carries them.
std::string EncodeArguments(const std::vector<std::string>& args) {
  std::string line = "--";
  for (const std::string& a : args) {
    line += ' ';
    for (unsigned char c : a) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("-_./:+=@", c)) {
        line += static_cast<char>(c);
      } else {
        char hex[4];
        snprintf(hex, sizeof hex, "%%%02X", c);
        line += hex;
      }
    }
    if (a.empty()) line += '%';  // a lone % is the empty argument
  }
  return line;
}

// The words of a variable, split at blanks.
std::vector<std::string> Words(const char* text) {
  std::vector<std::string> words;
  std::string word;
  for (const char* p = text ? text : ""; ; ++p) {
    if (*p == '\0' || *p == ' ' || *p == '\t' || *p == '\n') {
      if (!word.empty()) words.push_back(word);
      word.clear();
      if (*p == '\0') return words;
    } else {
      word += *p;
    }
  }
}

// How QEMU boots an image: as a CD (ISO 9660), a floppy, or else a disk.
std::vector<std::string> BootImage(const std::string& image) {
  char magic[5] = {};
  const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  off_t size = -1;
  if (fd >= 0) {
    if (pread(fd, magic, sizeof magic, 0x8001) != static_cast<ssize_t>(sizeof magic)) magic[0] = '\0';
    size = lseek(fd, 0, SEEK_END);
    close(fd);
  }
  if (memcmp(magic, "CD001", sizeof magic) == 0) return {"-drive", "file=" + image + ",format=raw,media=cdrom,readonly=on", "-boot", "d"};
  constexpr off_t kLargestFloppy = 2880 * 1024;
  if (size > 0 && size <= kLargestFloppy) {
    return {"-drive", "file=" + image + ",format=raw,if=floppy,readonly=on", "-boot", "a"};
  }
  // A disk takes its writes in a scratch layer: the image stays as it was.
  return {"-drive", "file=" + image + ",format=raw,snapshot=on", "-boot", "c"};
}

enum class End { kExited, kChannelEnded, kMachineEnded, kBroken, kNoStart, kSilent, kSignal };

struct Channel {
  int fd = -1;          // where the frames come from
  int machine = -1;     // QEMU's standard output when it is not the channel: its end is QEMU's
  wire::Nanos boot = 0;     // the longest the kernel may take to send its start; 0: for ever
  wire::Nanos silence = 0;  // then the longest the channel may stay silent; 0: for ever
  bool paced = false;   // read no faster than the channel's speed would carry it
};

// Reads what is waiting on fd without waiting, into the collector.
void Drain(int fd, pcrun::Collector* collector) {
  uint8_t chunk[65536];
  while (Readable(fd, 0)) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0 || !collector->Take(chunk, static_cast<size_t>(got))) return;
  }
}

// Passes the channel to the collector and keys to the keyboard (if any)
// until the kernel's exit frame, the channel's or QEMU's end, a signal, no
// start within the boot bound, or then silence for longer than its bound.
End Run(const Channel& channel, pcrun::Collector* collector, pcrun::Keyboard* keyboard, const sigset_t* waitMask) {
  int typed = 0;
  const wire::Nanos began = Monotonic();
  wire::Nanos heard = began;
  // Paced: the time by which the line would have carried what was read.
  wire::Nanos carried = began;
  for (;;) {
    if (g_terminate) return End::kSignal;
    if (keyboard) {
      for (; typed < g_interrupts; ++typed) keyboard->Type(kCtrlC);
    }
    wire::Nanos now = Monotonic();
    size_t allowed = 65536;
    if (channel.paced) {
      if (carried < now - kPacedBurst) carried = now - kPacedBurst;
      allowed = static_cast<size_t>((now - carried) / kPacedByte);
    }
    std::vector<struct pollfd> fds = {{channel.fd, static_cast<short>(allowed > 0 ? POLLIN : 0), 0}};
    if (channel.machine >= 0) fds.push_back({channel.machine, POLLIN, 0});
    const size_t ownFds = fds.size();
    if (keyboard) keyboard->Watch(&fds);
    // The signals are blocked but while waiting here, so none slips in
    // between the checks above and the wait.
    now = Monotonic();
    int ms = keyboard ? keyboard->TimeoutMs(now) : -1;
    // Before the start frame the boot's bound runs, after it the silence's.
    const wire::Nanos since = collector->started() ? heard : began;
    const wire::Nanos bound = collector->started() ? channel.silence : channel.boot;
    if (bound > 0) {
      if (now - since >= bound) return collector->started() ? End::kSilent : End::kNoStart;
      const int left = static_cast<int>((since + bound - now + 999'999) / 1'000'000);
      if (ms < 0 || left < ms) ms = left;
    }
    if (allowed == 0) {
      const int next = static_cast<int>((carried + kPacedByte - now + 999'999) / 1'000'000);
      if (ms < 0 || next < ms) ms = next;
    }
    const struct timespec span = {ms / 1000, (ms % 1000) * 1'000'000L};
    if (ppoll(fds.data(), fds.size(), ms < 0 ? nullptr : &span, waitMask) < 0 && errno != EINTR) return End::kChannelEnded;
    if (fds[0].revents && allowed > 0) {
      uint8_t chunk[65536];
      const ssize_t got = read(channel.fd, chunk, std::min(sizeof chunk, allowed));
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) return End::kChannelEnded;
      heard = Monotonic();
      carried += got * kPacedByte;
      const bool wasStarted = collector->started();
      if (!collector->Take(chunk, static_cast<size_t>(got))) return End::kBroken;
      if (keyboard && !wasStarted && collector->started()) keyboard->Start(heard);
      if (collector->exited()) return End::kExited;
    }
    if (ownFds > 1 && fds[1].revents) {
      char discard[4096];
      const ssize_t got = read(channel.machine, discard, sizeof discard);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        // QEMU has ended: what it wrote before it did is still on its way.
        Drain(channel.fd, collector);
        return collector->exited() ? End::kExited : End::kMachineEnded;
      }
    }
    if (keyboard) keyboard->Serve(std::vector<struct pollfd>(fds.begin() + static_cast<long>(ownFds), fds.end()), Monotonic());
  }
}

int Usage() {
  fputs(
      "usage: pcrun --kernel FILE --camsim FILE [--qemu FILE] -- ARGV0 [ARGS...]\n"
      "       pcrun --image FILE --camsim FILE [--qemu FILE]\n"
      "       pcrun --collect FILE\n"
      "       pcrun --command-line -- ARGV0 [ARGS...]\n",
      stderr);
  return 2;
}

// The variable's number of seconds (fallback if unset) as nanoseconds, or
// false with a message.
bool Bound(const char* variable, long fallback, wire::Nanos* bound) {
  const char* text = getenv(variable);
  long seconds = fallback;
  if (text && *text) {
    char* end = nullptr;
    errno = 0;
    seconds = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || seconds < 0 || seconds > 1'000'000'000) {
      fprintf(stderr, "pcrun: %s: '%s' is not a number of seconds\n", variable, text);
      return false;
    }
  }
  *bound = static_cast<wire::Nanos>(seconds) * 1'000'000'000;
  return true;
}

// PICPULL_PC_TIMEOUT, the silence's bound, and PICPULL_PC_BOOT_TIMEOUT,
// the boot's.
bool Bounds(long bootFallback, Channel* channel) {
  return Bound("PICPULL_PC_TIMEOUT", kDefaultSilenceSeconds, &channel->silence) &&
         Bound("PICPULL_PC_BOOT_TIMEOUT", bootFallback, &channel->boot);
}

void SaySilent(wire::Nanos bound, const std::string& from) {
  fprintf(stderr,
          "pcrun: nothing came from %s for %lld s, so the run was ended (PICPULL_PC_TIMEOUT sets how long it may "
          "stay silent)\n",
          from.c_str(), static_cast<long long>(bound / 1'000'000'000));
}

// where: empty, or " on DEVICE".
void SayNoStart(wire::Nanos bound, const std::string& where) {
  fprintf(stderr,
          "pcrun: the bare PC did not start%s within %lld s, so the run was ended (PICPULL_PC_BOOT_TIMEOUT sets how "
          "long it may take)\n",
          where.c_str(), static_cast<long long>(bound / 1'000'000'000));
}

void InstallSignals(bool typeCtrlC, sigset_t* waitMask) {
  // A console that is gone or a file too large for the disk must not end
  // pcrun half-way: the files it is storing would be lost with it.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  struct sigaction sa = {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = typeCtrlC ? OnInterrupt : OnTerminate;
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = OnTerminate;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&handled, sig);
  sigprocmask(SIG_BLOCK, &handled, waitMask);
}

// Ends pcrun by the signal that ended the run.
int EndBySignal(const sigset_t* waitMask) {
  signal(g_terminate, SIG_DFL);
  sigprocmask(SIG_SETMASK, waitMask, nullptr);
  raise(g_terminate);
  return 128 + g_terminate;
}

int StatusOf(const pcrun::Collector& collector) {
  if (collector.storeFailed() && collector.status() == 0) return kFailure;
  return collector.status();
}

// Stores what a real PC sends: over a serial device, set up for the
// channel, or from any other readable file (a FIFO, a file, "-" for the
// standard input), read as it is.
int Collect(const std::string& path) {
  Channel channel;
  // A person boots the PC once the collector waits: no boot bound unless set.
  if (!Bounds(0, &channel)) return kFailure;
  sigset_t waitMask;
  InstallSignals(false, &waitMask);
  pcrun::SerialChannel line;
  std::string error;
  const bool standardInput = path == "-";
  const std::string device = standardInput ? "the standard input" : path;
  int fd = 0;
  if (!standardInput) {
    // Without waiting for a FIFO's writer: the wait is the channel's.
    fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      fprintf(stderr, "pcrun: cannot open %s: %s\n", path.c_str(), strerror(errno));
      if (fd >= 0) close(fd);
      return kFailure;
    }
    if (S_ISDIR(st.st_mode)) {
      fprintf(stderr, "pcrun: cannot collect from %s: %s\n", path.c_str(), strerror(EISDIR));
      close(fd);
      return kFailure;
    }
    const bool tty = isatty(fd);
    if (tty) {
      close(fd);
      if (!line.Open(path, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return kFailure;
      }
      fd = line.fd();
    }
  }
  if (line.fd() >= 0) {
    fprintf(stderr, "pcrun: waiting for the bare PC on %s (COM2, 115200 baud, 8N1)\n", device.c_str());
  } else {
    fprintf(stderr, "pcrun: waiting for the bare PC on %s\n", device.c_str());
  }
  pcrun::Collector collector;
  channel.fd = fd;
  const End end = Run(channel, &collector, nullptr, &waitMask);
  collector.AbortAll();
  if (line.fd() >= 0) {
    line.Close();
  } else if (!standardInput) {
    close(fd);
  }
  if (end == End::kSignal) return EndBySignal(&waitMask);
  if (end == End::kNoStart) SayNoStart(channel.boot, " on " + device);
  if (end == End::kSilent) SaySilent(channel.silence, device);
  if (end == End::kBroken) fprintf(stderr, "pcrun: what came from %s is not the bare PC's frames\n", device.c_str());
  if (end == End::kChannelEnded) fprintf(stderr, "pcrun: %s ended before the bare PC's exit status\n", device.c_str());
  return end == End::kExited ? StatusOf(collector) : kFailure;
}

}  // namespace

int main(int argc, char** argv) {
  std::string kernel, image, camsim, collect, qemu = "qemu-system-i386";
  bool commandLine = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--command-line") {
      commandLine = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    if (a == "--kernel") {
      kernel = argv[++i];
    } else if (a == "--image") {
      image = argv[++i];
    } else if (a == "--camsim") {
      camsim = argv[++i];
    } else if (a == "--qemu") {
      qemu = argv[++i];
    } else if (a == "--collect") {
      collect = argv[++i];
    } else {
      return Usage();
    }
  }
  const std::vector<std::string> programArgs(argv + i, argv + argc);
  const int modes = !kernel.empty() + !image.empty() + !collect.empty() + commandLine;
  if (modes != 1) return Usage();
  if (commandLine) {
    if (programArgs.empty()) return Usage();
    printf("%s\n", EncodeArguments(programArgs).c_str());
    return 0;
  }

  // A closed standard stream would be taken by the first pipe opened here.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return kFailure;
  }
  if (!collect.empty()) return programArgs.empty() && camsim.empty() ? Collect(collect) : Usage();
  if (camsim.empty() || (!kernel.empty() && programArgs.empty()) || (!image.empty() && !programArgs.empty())) {
    return Usage();
  }

  const char* channelName = getenv("PICPULL_PC_CHANNEL");
  const bool paced = channelName && strcmp(channelName, "com2-paced") == 0;
  const bool com2 = paced || (channelName && strcmp(channelName, "com2") == 0);
  if (channelName && *channelName && !com2 && strcmp(channelName, "debugcon") != 0) {
    fprintf(stderr, "pcrun: PICPULL_PC_CHANNEL: '%s' is none of debugcon, com2 and com2-paced\n", channelName);
    return kFailure;
  }
  Channel channel;
  channel.paced = paced;
  if (!Bounds(kDefaultBootSeconds, &channel)) return kFailure;
  sigset_t waitMask;
  InstallSignals(true, &waitMask);

  char dir[] = "/tmp/pcrun-XXXXXX";
  if (!mkdtemp(dir)) {
    fprintf(stderr, "pcrun: cannot make a folder for the QEMU monitor: %s\n", strerror(errno));
    return kFailure;
  }
  const std::string monitor = std::string(dir) + "/monitor";
  auto removeDir = [&] {
    unlink(monitor.c_str());
    rmdir(dir);
  };

  pcrun::Keyboard keyboard;
  std::string error;
  if (!keyboard.Configure(monitor, getenv("PICPULL_KEYS"), &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    removeDir();
    return kFailure;
  }
  pcrun::ChannelPty pty;
  if (com2 && !pty.Open(&error)) {
    fprintf(stderr, "%s\n", error.c_str());
    removeDir();
    return kFailure;
  }

  Child camera;
  const char* options = getenv("PICPULL_CAMERA");
  std::vector<std::string> cameraArgs = {camsim};
  if (options && *options) cameraArgs.push_back(options);
  if (!Start(cameraArgs, false, &camera)) {
    fprintf(stderr, "pcrun: cannot start %s: %s\n", camsim.c_str(), strerror(errno));
    removeDir();
    return kFailure;
  }
  const std::string cameraPty = ReadLine(camera.out);
  if (cameraPty.empty()) {
    // camsim has said why on the standard error stream.
    Reap(camera.pid);
    removeDir();
    return kFailure;
  }

  std::vector<std::string> qemuArgs = {qemu, "-nodefaults", "-display", "none", "-no-reboot", "-accel", "tcg"};
  if (image.empty()) {
    // The kernel takes COM2 even where the machine has a debug console.
    qemuArgs.insert(qemuArgs.end(),
                    {"-kernel", kernel, "-append", (com2 ? "channel=com2 " : "") + EncodeArguments(programArgs)});
  } else {
    const std::vector<std::string> boot = BootImage(image);
    qemuArgs.insert(qemuArgs.end(), boot.begin(), boot.end());
  }
  // COM1 on the camera's terminal: the guest's divisor and line control
  // reach its termios, as on a cable.
  qemuArgs.insert(qemuArgs.end(), {"-chardev", "serial,id=com1,path=" + cameraPty, "-serial", "chardev:com1"});
  if (com2) {
    qemuArgs.insert(qemuArgs.end(), {"-chardev", "serial,id=com2,path=" + pty.path(), "-serial", "chardev:com2"});
  } else {
    qemuArgs.insert(qemuArgs.end(), {"-debugcon", "stdio", "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"});
  }
  qemuArgs.insert(qemuArgs.end(), {"-chardev", "socket,id=monitor,path=" + monitor + ",server=on,wait=off", "-mon",
                                   "chardev=monitor,mode=readline"});
  for (const std::string& w : Words(getenv("PICPULL_PC_QEMU_ARGS"))) qemuArgs.push_back(w);

  Child machine;
  if (!Start(qemuArgs, true, &machine)) {
    fprintf(stderr, "pcrun: cannot start %s: %s\n", qemu.c_str(), strerror(errno));
    kill(camera.pid, SIGTERM);
    Reap(camera.pid);
    removeDir();
    return kFailure;
  }

  pcrun::Collector collector;
  channel.fd = com2 ? pty.master() : machine.out;
  channel.machine = com2 ? machine.out : -1;
  const End end = Run(channel, &collector, &keyboard, &waitMask);
  // The exit device ends QEMU by itself; without it the machine halts after
  // its exit frame and waits to be switched off.
  const bool endsByItself = end == End::kExited && !com2;
  const int qemuStatus = Stop(machine.pid, endsByItself ? kExitGraceMs : 0, end == End::kExited || end == End::kSignal ? SIGTERM : SIGKILL);
  const std::string qemuErrors = ReadAll(machine.err);
  collector.AbortAll();
  keyboard.RestoreTerminal();
  kill(camera.pid, SIGTERM);
  Reap(camera.pid);
  removeDir();

  if (end == End::kSignal) return EndBySignal(&waitMask);
  if (end == End::kExited) return StatusOf(collector);
  if (end == End::kSilent) {
    SaySilent(channel.silence, "the bare PC");
  } else if (end == End::kNoStart) {
    SayNoStart(channel.boot, "");
  } else {
    fprintf(stderr, "pcrun: the bare PC stopped without an exit status (%s; QEMU status %d)\n",
            end == End::kBroken     ? "its channel carried something other than frames"
            : collector.started()   ? "its channel ended"
                                    : "the kernel never started",
            qemuStatus);
  }
  if (!qemuErrors.empty()) fprintf(stderr, "%s", qemuErrors.c_str());
  return kFailure;
}
