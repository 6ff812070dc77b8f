// pcrun: runs one of the programs on the bare PC, a kernel booted under
// QEMU, with the simulated camera on its first serial port, and stands in
// for the console and the disk that the bare PC does not have.
//
//   pcrun --kernel FILE --camsim FILE [--qemu FILE] -- ARGV0 [ARGS...]
//
// It starts camsim (options from PICPULL_CAMERA, as for the virtual PC) on
// a pseudo-terminal, boots the kernel with COM1 on that terminal, and reads
// the kernel's channel (platform/pc/channel_format.h) from the debug
// console: the program's standard output and standard error go to its own,
// in the order written, and each file the program stores is written into
// the current folder under a temporary name and renamed into place only
// when the program commits it. It ends with the program's exit status.
//
// A Ctrl-C (SIGINT) is typed on the bare PC's keyboard, through the QEMU
// monitor, so that the program handles it as its own; SIGTERM and SIGHUP
// end the machine, leaving no temporary file behind.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/pc/channel_format.h"

namespace {

constexpr int kMaxFiles = 256;
constexpr int kFailure = 1;

volatile sig_atomic_t g_interrupts = 0;
volatile sig_atomic_t g_terminate = 0;
void OnInterrupt(int) { g_interrupts = g_interrupts + 1; }
void OnTerminate(int sig) { g_terminate = sig; }

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
  int err = -1;  // its standard error, or -1: ours
};

// Starts argv in a process group of its own, so that a Ctrl-C at the
// terminal reaches pcrun alone, and bound to pcrun's life.
bool Start(const std::vector<std::string>& args, bool captureErr, Child* child) {
  int out[2], err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  if (captureErr && pipe2(err, O_CLOEXEC) != 0) return false;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    dup2(out[1], 1);
    if (captureErr) dup2(err[1], 2);
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    // As a shell would start it, whatever pcrun was handed.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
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

void WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // a closed or broken console: the text is lost, the pictures are not
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// A name the program may store a file under: in the current folder.
bool PlainName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// The files the program has open on the host.
struct HostFile {
  int fd = -1;
  std::string tempName;
  int error = 0;  // the first error while writing it
};

class Collector {
 public:
  ~Collector() { AbortAll(); }

  // Handles one frame; false when the channel makes no sense.
  bool Frame(uint8_t kind, const uint8_t* p, size_t n);

  bool exited = false;
  int status = 0;
  bool storeFailed = false;

  void AbortAll() {
    for (HostFile& f : files_) Drop(f);
  }

 private:
  void Drop(HostFile& f) {
    if (f.fd < 0) return;
    close(f.fd);
    unlink(f.tempName.c_str());
    f = HostFile();
  }
  void Report(const std::string& name, int error) {
    fprintf(stderr, "pcrun: cannot store %s: %s\n", name.c_str(), strerror(error));
    storeFailed = true;
  }
  HostFile files_[kMaxFiles];
};

bool Collector::Frame(uint8_t kind, const uint8_t* p, size_t n) {
  switch (kind) {
    case pcchannel::kStdout:
      WriteAll(1, p, n);
      return true;
    case pcchannel::kStderr:
      WriteAll(2, p, n);
      return true;
    case pcchannel::kExit:
      if (n != 1) return false;
      exited = true;
      status = p[0];
      return true;
    default:
      break;
  }
  if (n < 1) return false;
  HostFile& f = files_[p[0]];
  const std::string text(reinterpret_cast<const char*>(p + 1), n - 1);
  switch (kind) {
    case pcchannel::kOpen: {
      Drop(f);
      if (!PlainName(text) || text.size() < 6 || text.compare(text.size() - 6, 6, "XXXXXX") != 0) return false;
      f.tempName = text;
      f.fd = mkstemp(f.tempName.data());
      if (f.fd < 0) {
        f.error = errno;
        f.tempName.clear();
        return true;
      }
      const mode_t mask = umask(0);
      umask(mask);
      fchmod(f.fd, 0666 & ~mask);
      return true;
    }
    case pcchannel::kData: {
      if (f.fd < 0 || f.error) return true;
      const uint8_t* q = p + 1;
      size_t left = n - 1;
      while (left > 0) {
        const ssize_t w = write(f.fd, q, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          f.error = w < 0 ? errno : ENOSPC;
          break;
        }
        q += w;
        left -= static_cast<size_t>(w);
      }
      return true;
    }
    case pcchannel::kCommit: {
      if (!PlainName(text)) return false;
      int error = f.error;
      if (f.fd < 0 && !error) error = EBADF;
      if (!error && fsync(f.fd) != 0 && errno != EINVAL) error = errno;
      if (f.fd >= 0 && close(f.fd) != 0 && !error) error = errno;
      f.fd = -1;
      if (!error && rename(f.tempName.c_str(), text.c_str()) != 0) error = errno;
      if (error) {
        if (!f.tempName.empty()) unlink(f.tempName.c_str());
        Report(text, error);
      }
      f = HostFile();
      return true;
    }
    case pcchannel::kAbort:
      Drop(f);
      f = HostFile();
      return true;
    default:
      return false;
  }
}

// Reads frames from fd until it closes: false when it carried no start
// frame or garbage after it.
bool Collect(int fd, Collector* collector, const std::string& monitor) {
  std::vector<uint8_t> buffer;
  bool started = false;
  const std::string start = std::string(1, static_cast<char>(pcchannel::kStart)) +
                            static_cast<char>(sizeof pcchannel::kStartText - 1) + '\0' + pcchannel::kStartText;
  int typed = 0;
  for (;;) {
    if (g_terminate) return true;
    while (typed < g_interrupts) {
      ++typed;
      // Ctrl-C on the bare PC's keyboard.
      const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_un a = {};
      a.sun_family = AF_UNIX;
      snprintf(a.sun_path, sizeof a.sun_path, "%s", monitor.c_str());
      if (s >= 0 && connect(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0) {
        const char command[] = "sendkey ctrl-c\n";
        WriteAll(s, reinterpret_cast<const uint8_t*>(command), sizeof command - 1);
        // The monitor acts on a line before it sees the end of its input.
        usleep(50000);
      }
      if (s >= 0) close(s);
    }
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    uint8_t chunk[65536];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return started;
    buffer.insert(buffer.end(), chunk, chunk + got);
    size_t at = 0;
    if (!started) {
      // Whatever came before the kernel's first frame is not the kernel's.
      const auto found = std::search(buffer.begin(), buffer.end(), start.begin(), start.end());
      if (found == buffer.end()) continue;
      at = static_cast<size_t>(found - buffer.begin()) + start.size();
      started = true;
    }
    while (buffer.size() - at >= pcchannel::kHeaderSize) {
      const uint8_t kind = buffer[at];
      const size_t length = buffer[at + 1] | (buffer[at + 2] << 8);
      if (buffer.size() - at - pcchannel::kHeaderSize < length) break;
      if (!collector->Frame(kind, buffer.data() + at + pcchannel::kHeaderSize, length)) return false;
      at += pcchannel::kHeaderSize + length;
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(at));
  }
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

std::string Drain(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  return text;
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

int Usage() {
  fputs("usage: pcrun --kernel FILE --camsim FILE [--qemu FILE] -- ARGV0 [ARGS...]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string kernel, camsim, qemu = "qemu-system-i386";
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) return Usage();
    if (a == "--kernel") {
      kernel = argv[++i];
    } else if (a == "--camsim") {
      camsim = argv[++i];
    } else if (a == "--qemu") {
      qemu = argv[++i];
    } else {
      return Usage();
    }
  }
  if (kernel.empty() || camsim.empty() || i >= argc) return Usage();
  const std::vector<std::string> programArgs(argv + i, argv + argc);

  // A closed standard stream would be taken by the first pipe opened here.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return kFailure;
  }
  // A console that is gone or a file too large for the disk must not end
  // pcrun half-way: the pictures it is storing would be lost with it.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  struct sigaction sa = {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = OnTerminate;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);

  char dir[] = "/tmp/pcrun-XXXXXX";
  if (!mkdtemp(dir)) {
    fprintf(stderr, "pcrun: cannot make a folder for the QEMU monitor: %s\n", strerror(errno));
    return kFailure;
  }
  const std::string monitor = std::string(dir) + "/monitor";

  Child camera;
  const char* options = getenv("PICPULL_CAMERA");
  std::vector<std::string> cameraArgs = {camsim};
  if (options && *options) cameraArgs.push_back(options);
  if (!Start(cameraArgs, false, &camera)) {
    fprintf(stderr, "pcrun: cannot start %s: %s\n", camsim.c_str(), strerror(errno));
    rmdir(dir);
    return kFailure;
  }
  const std::string pty = ReadLine(camera.out);
  if (pty.empty()) {
    // camsim has said why on the standard error stream.
    Reap(camera.pid);
    rmdir(dir);
    return kFailure;
  }

  Child machine;
  const std::vector<std::string> qemuArgs = {
      qemu, "-nodefaults", "-display", "none", "-no-reboot", "-accel", "tcg", "-kernel", kernel,
      "-append", EncodeArguments(programArgs),
      // COM1 on the camera's terminal: the guest's divisor and line
      // control reach its termios, as on a cable.
      "-chardev", "serial,id=com1,path=" + pty, "-serial", "chardev:com1",
      "-debugcon", "stdio",
      "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
      "-chardev", "socket,id=monitor,path=" + monitor + ",server=on,wait=off",
      "-mon", "chardev=monitor,mode=readline"};
  if (!Start(qemuArgs, true, &machine)) {
    fprintf(stderr, "pcrun: cannot start %s: %s\n", qemu.c_str(), strerror(errno));
    kill(camera.pid, SIGTERM);
    Reap(camera.pid);
    rmdir(dir);
    return kFailure;
  }

  Collector collector;
  const bool sane = Collect(machine.out, &collector, monitor);
  if (g_terminate) kill(machine.pid, SIGTERM);
  if (!sane && !g_terminate) kill(machine.pid, SIGKILL);
  const std::string qemuErrors = Drain(machine.err);
  const int qemuStatus = Reap(machine.pid);
  collector.AbortAll();
  kill(camera.pid, SIGTERM);
  Reap(camera.pid);
  unlink(monitor.c_str());
  rmdir(dir);

  if (g_terminate) {
    signal(g_terminate, SIG_DFL);
    raise(g_terminate);
    return 128 + g_terminate;
  }
  if (!sane || !collector.exited) {
    fprintf(stderr, "pcrun: the bare PC stopped without an exit status (%s, QEMU status %d)\n",
            sane ? "its channel ended" : "its channel carried garbage", qemuStatus);
    if (!qemuErrors.empty()) fprintf(stderr, "%s", qemuErrors.c_str());
    return kFailure;
  }
  if (collector.storeFailed && collector.status == 0) return kFailure;
  return collector.status;
}
