#include "host/host.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <ctime>

namespace host {

namespace {

struct HostSpeed {
  uint32_t baud;
  speed_t code;
};
// Slowest first.
constexpr HostSpeed kHostSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200},
// Beyond 115200 hosts differ: macOS lists 230400 and nothing faster.
#ifdef B230400
    {230400, B230400},
#endif
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B921600
    {921600, B921600},
#endif
};
static_assert(kHostSpeeds[0].baud == kSlowestHostBaud);
// Times in 64 bits on every host (_TIME_BITS=64 on a 32-bit one): a file
// dated after 2038 is looked at like any other.
static_assert(sizeof(time_t) == 8, "time_t must be 64 bits: build with _TIME_BITS=64");

bool IsDigit(char c) { return isdigit(static_cast<unsigned char>(c)) != 0; }

// The names USB-serial adapters and modems get, most specific first, so
// that a name is of the first kind it matches. Linux's and the BSDs'
// names go on with the adapter's number (ttyUSB0, ttyU0, ttyU1.2); macOS
// names them after the adapter (cu.usbserial-A10K, tty.usbserial1410).
struct SerialNamePrefix {
  const char* prefix;
  bool numbered;
};
constexpr SerialNamePrefix kSerialNamePrefixes[] = {
    {"ttyUSB", true}, {"ttyACM", true}, {"ttyU", true}, {"cuaU", true}, {"tty.usbserial", false}, {"cu.", false},
};
// A BSD's state devices beside each port, which set up and lock the
// port's settings and carry no line.
constexpr const char* kStateDeviceSuffixes[] = {".init", ".lock"};

bool EndsWith(const std::string& s, const char* suffix) {
  const size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The kind of serial device a name is, or -1 for none.
int SerialNameKind(const std::string& name) {
  for (const char* suffix : kStateDeviceSuffixes)
    if (EndsWith(name, suffix)) return -1;
  int kind = 0;
  for (const SerialNamePrefix& p : kSerialNamePrefixes) {
    const size_t n = strlen(p.prefix);
    if (name.size() > n && name.compare(0, n, p.prefix) == 0 && (!p.numbered || IsDigit(name[n]))) return kind;
    ++kind;
  }
  return -1;
}

// Names in the order a person counts: ttyUSB2 before ttyUSB10.
bool NaturalLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && a[ie] == '0') ++ie;
      while (je < b.size() && b[je] == '0') ++je;
      size_t ia = ie, jb = je;
      while (ia < a.size() && IsDigit(a[ia])) ++ia;
      while (jb < b.size() && IsDigit(b[jb])) ++jb;
      if (ia - ie != jb - je) return ia - ie < jb - je;
      const int c = a.compare(ie, ia - ie, b, je, jb - je);
      if (c != 0) return c < 0;
      // The same number: fewer leading zeros first, then what follows.
      if (ie - i != je - j) return ie - i < je - j;
      i = ia;
      j = jb;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  return a.size() - i < b.size() - j;
}

}  // namespace

int64_t HostMonotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

speed_t NearestHostSpeed(uint32_t baud) {
  const HostSpeed* prev = nullptr;
  for (const HostSpeed& s : kHostSpeeds) {
    if (s.baud == baud) return s.code;
    if (s.baud > baud) {
      if (!prev) return s.code;
      // Nearest by ratio: below the geometric mean of the two neighbours
      // the slower one is closer.
      const uint64_t b = baud;
      return b * b < static_cast<uint64_t>(prev->baud) * s.baud ? prev->code : s.code;
    }
    prev = &s;
  }
  return prev->code;
}

bool ExactHostSpeed(uint32_t baud, speed_t* code) {
  for (const HostSpeed& s : kHostSpeeds) {
    if (s.baud == baud) {
      *code = s.code;
      return true;
    }
  }
  return false;
}

uint32_t BaudOfHostSpeed(speed_t code) {
  for (const HostSpeed& s : kHostSpeeds)
    if (s.code == code) return s.baud;
  return 0;
}

std::vector<std::string> SerialDevicesByName(const std::string& dir) {
  struct Found {
    int kind;
    std::string name;
  };
  std::vector<Found> found;
  DIR* d = opendir(dir.c_str());
  if (!d) return {};
  while (const struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    const int kind = SerialNameKind(name);
    if (kind >= 0) found.push_back({kind, name});
  }
  closedir(d);
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.kind != b.kind ? a.kind < b.kind : NaturalLess(a.name, b.name);
  });
  const std::string head = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  std::vector<std::string> paths;
  for (const Found& f : found) paths.push_back(head + f.name);
  return paths;
}

FILE* OpenFileStream(const std::string& path, bool write) {
  const int fd = write ? open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)
                       : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, write ? "w" : "r");
  if (!f) {
    const int error = errno;
    close(fd);
    errno = error;
  }
  return f;
}

}  // namespace host
