// A library a test preloads into a program (LD_PRELOAD) to interrupt its
// file calls as a signal does on a file system where they can be
// interrupted (NFS, FUSE), and to note what it syncs and renames:
//  - the first fsync of each descriptor fails with EINTR;
//  - the first close of a descriptor after its sync fails with EINTR,
//    having closed it as Linux does, or, with INTERRUPTED_CALLS_CLOSE=open,
//    having left it open, as POSIX allows;
//  - each sync that goes through, each rename and each link is a line of
//    the file INTERRUPTED_CALLS_LOG names: "sync file", "sync folder",
//    "rename NAME", "link NAME";
//  - with INTERRUPTED_CALLS_TMPFILE=N, an open of a file with no name
//    (O_TMPFILE) fails with errno N, as a file system without them fails.
// open and open64 are both defined here, each under its own name.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kDescriptors = 4096;
bool g_syncInterrupted[kDescriptors];
bool g_closeToInterrupt[kDescriptors];

template <typename F>
F Real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void Note(const char* line) {
  const char* path = getenv("INTERRUPTED_CALLS_LOG");
  if (!path) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)!write(fd, line, strlen(line));
  (void)!write(fd, "\n", 1);
  Real<int (*)(int)>("close")(fd);
}

bool Watched(int fd) { return fd >= 0 && fd < kDescriptors; }

}  // namespace

extern "C" int fsync(int fd) {
  if (Watched(fd) && !g_syncInterrupted[fd]) {
    g_syncInterrupted[fd] = true;
    errno = EINTR;
    return -1;
  }
  const int r = Real<int (*)(int)>("fsync")(fd);
  if (r == 0 && Watched(fd)) {
    struct stat st;
    Note(fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? "sync folder" : "sync file");
    g_closeToInterrupt[fd] = true;
  }
  return r;
}

extern "C" int close(int fd) {
  static const auto real = Real<int (*)(int)>("close");
  if (Watched(fd) && g_closeToInterrupt[fd]) {
    g_closeToInterrupt[fd] = false;
    const char* mode = getenv("INTERRUPTED_CALLS_CLOSE");
    if (!mode || strcmp(mode, "open") != 0) {
      g_syncInterrupted[fd] = false;
      real(fd);
    }
    errno = EINTR;
    return -1;
  }
  if (Watched(fd)) g_syncInterrupted[fd] = false;
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
  const int r = Real<int (*)(const char*, const char*)>("rename")(from, to);
  if (r == 0) {
    char line[512];
    snprintf(line, sizeof line, "rename %s", to);
    Note(line);
  }
  return r;
}

extern "C" int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  const int r = Real<int (*)(int, const char*, int, const char*, int)>("linkat")(fromDir, from, toDir, to, flags);
  if (r == 0) {
    char line[512];
    snprintf(line, sizeof line, "link %s", to);
    Note(line);
  }
  return r;
}

namespace {

// The error an open with these flags fails with, or 0.
int Refused(int flags) {
#ifdef O_TMPFILE
  const char* refused = getenv("INTERRUPTED_CALLS_TMPFILE");
  if (refused && (flags & O_TMPFILE) == O_TMPFILE) return atoi(refused);
#else
  (void)flags;
#endif
  return 0;
}

// The mode argument an open with these flags takes, or 0.
mode_t ModeOf(int flags, va_list args) {
#ifdef O_TMPFILE
  if ((flags & O_TMPFILE) == O_TMPFILE) return static_cast<mode_t>(va_arg(args, int));
#endif
  return (flags & O_CREAT) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

namespace {

// open or open64 through real, unless the refusal asked for says no.
int OpenUnlessRefused(int (*real)(const char*, int, ...), const char* path, int flags, mode_t mode) {
  if (const int error = Refused(flags)) {
    errno = error;
    return -1;
  }
  return real(path, flags, mode);
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  static const auto real = Real<int (*)(const char*, int, ...)>("open");
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return OpenUnlessRefused(real, path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  static const auto real = Real<int (*)(const char*, int, ...)>("open64");
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return OpenUnlessRefused(real, path, flags, mode);
}
