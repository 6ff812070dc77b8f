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
//
// This file holds its modes; relay.h the run itself, qemu.h QEMU's command
// line, child.h its children.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pcrun/child.h"
#include "pcrun/collector.h"
#include "pcrun/keys.h"
#include "pcrun/qemu.h"
#include "pcrun/relay.h"
#include "pcrun/serial_channel.h"

namespace pcrun {

namespace {

constexpr int kFailure = 1;
// Far past the longest QEMU takes to boot a kernel or an image.
constexpr long kDefaultBootSeconds = 60;
// How long QEMU may take to end by itself once the kernel has sent its
// exit frame and used the exit device.
constexpr int kExitGraceMs = 5000;

int Usage() {
  fputs(
      "usage: pcrun --kernel FILE --camsim FILE [--qemu FILE] -- ARGV0 [ARGS...]\n"
      "       pcrun --image FILE --camsim FILE [--qemu FILE]\n"
      "       pcrun --collect FILE\n"
      "       pcrun --command-line -- ARGV0 [ARGS...]\n",
      stderr);
  return 2;
}

int StatusOf(const Collector& collector) {
  if (collector.storeFailed() && collector.status() == 0) return kFailure;
  return collector.status();
}

// Opens what Collect reads: the standard input for "-", a serial device
// set up for the channel (then held by line), or any other readable file,
// without waiting for a FIFO's writer (the wait is the channel's). False
// with a message when it cannot.
bool OpenSource(const std::string& path, SerialChannel* line, int* fd) {
  *fd = 0;
  if (path == "-") return true;
  *fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (*fd < 0 || fstat(*fd, &st) != 0) {
    fprintf(stderr, "pcrun: cannot open %s: %s\n", path.c_str(), strerror(errno));
    if (*fd >= 0) close(*fd);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    fprintf(stderr, "pcrun: cannot collect from %s: %s\n", path.c_str(), strerror(EISDIR));
    close(*fd);
    return false;
  }
  if (isatty(*fd)) {
    close(*fd);
    std::string error;
    if (!line->Open(path, &error)) {
      fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
    *fd = line->fd();
  }
  return true;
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
  SerialChannel line;
  const bool standardInput = path == "-";
  const std::string device = standardInput ? "the standard input" : path;
  int fd = 0;
  if (!OpenSource(path, &line, &fd)) return kFailure;
  if (line.fd() >= 0) {
    fprintf(stderr, "pcrun: waiting for the bare PC on %s (COM2, 115200 baud, 8N1)\n", device.c_str());
  } else {
    fprintf(stderr, "pcrun: waiting for the bare PC on %s\n", device.c_str());
  }
  Collector collector;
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

struct Options {
  std::string kernel, image, camsim, collect, qemu = "qemu-system-i386";
  bool commandLine = false;
  std::vector<std::string> programArgs;  // after --
};

// The options of one mode, or false for the usage.
bool ParseOptions(int argc, char** argv, Options* o) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--command-line") {
      o->commandLine = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    if (a == "--kernel") {
      o->kernel = argv[++i];
    } else if (a == "--image") {
      o->image = argv[++i];
    } else if (a == "--camsim") {
      o->camsim = argv[++i];
    } else if (a == "--qemu") {
      o->qemu = argv[++i];
    } else if (a == "--collect") {
      o->collect = argv[++i];
    } else {
      return false;
    }
  }
  o->programArgs.assign(argv + i, argv + argc);
  const int modes = !o->kernel.empty() + !o->image.empty() + !o->collect.empty() + o->commandLine;
  return modes == 1 && !(o->commandLine && o->programArgs.empty());
}

// Opens /dev/null on a closed standard stream, which the first pipe opened
// here would take otherwise.
bool KeepStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return false;
  }
  return true;
}

// The channel PICPULL_PC_CHANNEL chooses (com2: COM2 over a pty, paced
// with com2-paced; else the debug console) and its bounds; false with a
// message.
bool ChooseChannel(Channel* channel, bool* com2) {
  const char* channelName = getenv("PICPULL_PC_CHANNEL");
  const bool paced = channelName && strcmp(channelName, "com2-paced") == 0;
  *com2 = paced || (channelName && strcmp(channelName, "com2") == 0);
  if (channelName && *channelName && !*com2 && strcmp(channelName, "debugcon") != 0) {
    fprintf(stderr, "pcrun: PICPULL_PC_CHANNEL: '%s' is none of debugcon, com2 and com2-paced\n", channelName);
    return false;
  }
  channel->paced = paced;
  return Bounds(kDefaultBootSeconds, channel);
}

// A folder of its own for QEMU's monitor socket.
struct MonitorFolder {
  char dir[sizeof "/tmp/pcrun-XXXXXX"] = "/tmp/pcrun-XXXXXX";
  std::string socket;

  bool Make() {
    if (!mkdtemp(dir)) {
      fprintf(stderr, "pcrun: cannot make a folder for the QEMU monitor: %s\n", strerror(errno));
      return false;
    }
    socket = std::string(dir) + "/monitor";
    return true;
  }
  void Remove() {
    unlink(socket.c_str());
    rmdir(dir);
  }
};

// Starts camsim with PICPULL_CAMERA's options and reads the path of the
// terminal it serves; false with a message (camsim's own, when it said
// why) when it cannot.
bool StartCamera(const std::string& camsim, Child* camera, std::string* pty) {
  const char* options = getenv("PICPULL_CAMERA");
  std::vector<std::string> cameraArgs = {camsim};
  if (options && *options) cameraArgs.push_back(options);
  if (!Start(cameraArgs, false, camera)) {
    fprintf(stderr, "pcrun: cannot start %s: %s\n", camsim.c_str(), strerror(errno));
    return false;
  }
  *pty = ReadLine(camera->out);
  if (pty->empty()) {
    // camsim has said why on the standard error stream.
    Reap(camera->pid);
    return false;
  }
  return true;
}

// pcrun's status once the machine's run has ended, and what it says of an
// end other than the program's exit.
int Ending(End end, const Channel& channel, const Collector& collector, int qemuStatus,
           const std::string& qemuErrors, const sigset_t* waitMask) {
  if (end == End::kSignal) return EndBySignal(waitMask);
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

// Boots the kernel or the image under QEMU against camsim, collects what
// it sends, and ends as the program did.
int RunMachine(const Options& o) {
  Channel channel;
  bool com2 = false;
  if (!ChooseChannel(&channel, &com2)) return kFailure;
  sigset_t waitMask;
  InstallSignals(true, &waitMask);
  MonitorFolder folder;
  if (!folder.Make()) return kFailure;

  Keyboard keyboard;
  std::string error;
  if (!keyboard.Configure(folder.socket, getenv("PICPULL_KEYS"), &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    folder.Remove();
    return kFailure;
  }
  ChannelPty pty;
  if (com2 && !pty.Open(&error)) {
    fprintf(stderr, "%s\n", error.c_str());
    folder.Remove();
    return kFailure;
  }
  Child camera;
  Boot boot{o.qemu, o.kernel, o.image, o.programArgs, "", com2 ? pty.path() : "", folder.socket};
  if (!StartCamera(o.camsim, &camera, &boot.cameraPty)) {
    folder.Remove();
    return kFailure;
  }
  Child machine;
  if (!Start(QemuCommand(boot), true, &machine)) {
    fprintf(stderr, "pcrun: cannot start %s: %s\n", o.qemu.c_str(), strerror(errno));
    kill(camera.pid, SIGTERM);
    Reap(camera.pid);
    folder.Remove();
    return kFailure;
  }

  Collector collector;
  channel.fd = com2 ? pty.master() : machine.out;
  channel.machine = com2 ? machine.out : -1;
  const End end = Run(channel, &collector, &keyboard, &waitMask);
  // The exit device ends QEMU by itself; without it the machine halts after
  // its exit frame and waits to be switched off.
  const bool endsByItself = end == End::kExited && !com2;
  const int qemuStatus = Stop(machine.pid, endsByItself ? kExitGraceMs : 0,
                                     end == End::kExited || end == End::kSignal ? SIGTERM : SIGKILL);
  const std::string qemuErrors = ReadAll(machine.err);
  collector.AbortAll();
  keyboard.RestoreTerminal();
  kill(camera.pid, SIGTERM);
  Reap(camera.pid);
  folder.Remove();
  return Ending(end, channel, collector, qemuStatus, qemuErrors, &waitMask);
}

}  // namespace

}  // namespace pcrun

int main(int argc, char** argv) {
  using namespace pcrun;
  Options o;
  if (!ParseOptions(argc, argv, &o)) return Usage();
  if (o.commandLine) {
    printf("%s\n", EncodeArguments(o.programArgs).c_str());
    return 0;
  }
  if (!KeepStandardStreams()) return kFailure;
  if (!o.collect.empty()) return o.programArgs.empty() && o.camsim.empty() ? Collect(o.collect) : Usage();
  if (o.camsim.empty() || (!o.kernel.empty() && o.programArgs.empty()) || (!o.image.empty() && !o.programArgs.empty())) {
    return Usage();
  }
  return RunMachine(o);
}
