// The host services of host/host.h as Linux and its C library offer
// them.
#include <dirent.h>
#include <malloc.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/host.h"

namespace host {

namespace {

// On Linux every possible ttyS exists in /dev; sysfs tells which ones the
// kernel found a chip for, without opening them (which could disturb a
// console on one of them).
bool BuiltInPortPresent(const std::string& name) {
  const std::string sys = "/sys/class/tty/" + name;
  struct stat st;
  if (stat((sys + "/device").c_str(), &st) != 0) return false;
  FILE* f = OpenFileStream(sys + "/type", false);
  if (!f) return true;
  int type = 0;
  const bool read = fscanf(f, "%d", &type) == 1;
  fclose(f);
  return !read || type != 0;
}

ssize_t StreamWrite(void* cookie, const char* text, size_t size) {
  const WriteStream& s = *static_cast<WriteStream*>(cookie);
  s.write(s.cookie, text, size);
  return static_cast<ssize_t>(size);
}

}  // namespace

void AskForExactTimers() {
  // The default slack is 50 us; 1 ns is the least the kernel takes.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

void ReleaseFreeHeap() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// USB adapters, USB modems, and the built-in ports that have a UART behind
// them.
std::vector<std::string> HostSerialDevices() {
  struct Found {
    int kind;
    long number;
    std::string name;
  };
  static const char* const kPrefixes[] = {"ttyUSB", "ttyACM", "ttyS"};
  std::vector<Found> found;
  DIR* dir = opendir("/dev");
  if (!dir) return {};
  while (const struct dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    for (int kind = 0; kind < 3; ++kind) {
      const size_t len = strlen(kPrefixes[kind]);
      if (name.size() <= len || name.compare(0, len, kPrefixes[kind]) != 0) continue;
      char* end = nullptr;
      const long number = strtol(name.c_str() + len, &end, 10);
      if (*end != '\0' || !isdigit(static_cast<unsigned char>(name[len]))) continue;
      if (kind == 2 && !BuiltInPortPresent(name)) continue;
      found.push_back({kind, number, name});
    }
  }
  closedir(dir);
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.number < b.number;
  });
  std::vector<std::string> paths;
  for (const Found& f : found) paths.push_back("/dev/" + f.name);
  return paths;
}

HostConsole HostConsoleOf(dev_t rdev) {
  // The tty driver's numbers: major 4 holds the virtual consoles below
  // minor 64 and the built-in serial ports from there on; major 5, minor 1
  // is /dev/console, wherever the kernel points it.
  const unsigned int number = minor(rdev);
  if (major(rdev) == 4 && number < 64) return {HostConsole::kVirtual, number};
  if (major(rdev) == 5 && number == 1) return {HostConsole::kSystem, 0};
  return {};
}

Result<int> HostWatchOpens(const std::string& path) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0 || inotify_add_watch(fd, path.c_str(), IN_OPEN) < 0) {
    const int e = errno;
    if (fd >= 0) close(fd);
    return OsFailure(e, "cannot watch " + path);
  }
  return fd;
}

FILE* OpenWriteStream(WriteStream* stream) {
  cookie_io_functions_t io = {};
  io.write = StreamWrite;
  return fopencookie(stream, "w", io);
}

}  // namespace host
