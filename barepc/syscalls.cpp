// The system calls newlib builds on: the standard streams and files go to
// the host channel (mkstemp opens, write sends, rename commits, unlink
// aborts), the heap is the memory above the kernel, and everything else
// fails as a POSIX system would.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "barepc/channel.h"
#include "barepc/kernel.h"
#include "barepc/x86.h"

extern "C" char end[];  // the end of the kernel image (link.ld)

namespace {

constexpr int kFirstFile = 3;
constexpr int kMaxFiles = 8;
constexpr int kNameSize = 300;

struct OpenFile {
  bool used;      // the host holds it, between open and commit or abort
  bool writable;  // not yet closed
  char tempName[kNameSize];
};
OpenFile files[kMaxFiles];
uint32_t nextSuffix = 0;
mode_t fileMask = 022;

char* heapTop = end;
char* heapLimit = end;

OpenFile* FileOf(int fd) {
  const int n = fd - kFirstFile;
  if (n < 0 || n >= kMaxFiles || !files[n].used) return nullptr;
  return &files[n];
}

OpenFile* FileNamed(const char* name, int* number) {
  for (int n = 0; n < kMaxFiles; ++n) {
    if (files[n].used && strcmp(files[n].tempName, name) == 0) {
      *number = n;
      return &files[n];
    }
  }
  return nullptr;
}

int Fail(int error) {
  errno = error;
  return -1;
}

}  // namespace

namespace barepc {

void SetHeapLimit(uintptr_t limit) {
  if (limit > reinterpret_cast<uintptr_t>(end)) heapLimit = reinterpret_cast<char*>(limit);
}

}  // namespace barepc

extern "C" {

char* environ_empty[] = {nullptr};
char** environ = environ_empty;

ssize_t write(int fd, const void* bytes, size_t count) {
  if (fd == 1 || fd == 2) {
    barepc::SendFrames(fd == 1 ? barepc::channel::kStdout : barepc::channel::kStderr, -1, bytes, count);
    return static_cast<ssize_t>(count);
  }
  OpenFile* f = FileOf(fd);
  if (!f || !f->writable) return Fail(EBADF);
  barepc::SendFrames(barepc::channel::kData, fd - kFirstFile, bytes, count);
  return static_cast<ssize_t>(count);
}

ssize_t read(int fd, void*, size_t) {
  if (fd == 0) return 0;  // the standard input is empty
  return Fail(EBADF);
}

int close(int fd) {
  if (fd >= 0 && fd <= 2) return 0;
  OpenFile* f = FileOf(fd);
  if (!f || !f->writable) return Fail(EBADF);
  f->writable = false;
  return 0;
}

off_t lseek(int fd, off_t, int) { return Fail(fd >= 0 && fd <= 2 ? ESPIPE : EBADF); }

int fstat(int fd, struct stat* st) {
  memset(st, 0, sizeof *st);
  if (fd >= 0 && fd <= 2) {
    st->st_mode = S_IFCHR;
    return 0;
  }
  if (!FileOf(fd)) return Fail(EBADF);
  st->st_mode = S_IFREG;
  return 0;
}

int isatty(int fd) { return fd >= 0 && fd <= 2; }

int open(const char*, int, ...) { return Fail(ENOSYS); }
int stat(const char*, struct stat*) { return Fail(ENOENT); }
// The guest sees no file by its name: whether a name can be stored the host
// finds out when it stores the file.
int fstatat(int, const char*, struct stat*, int) { return Fail(ENOENT); }
int faccessat(int, const char*, int, int) { return Fail(ENOENT); }
int mkdir(const char*, mode_t) { return Fail(ENOSYS); }
int link(const char*, const char*) { return Fail(ENOSYS); }
int fcntl(int, int, ...) { return Fail(ENOSYS); }

int mkstemp(char* name) {
  const size_t length = strlen(name);
  if (length < 6 || length >= kNameSize || strcmp(name + length - 6, "XXXXXX") != 0) return Fail(EINVAL);
  int n = 0;
  while (n < kMaxFiles && files[n].used) ++n;
  if (n == kMaxFiles) return Fail(EMFILE);
  // The host picks its own unique name from the template; the guest's only
  // has to be unique among the files it has open.
  barepc::SendFrames(barepc::channel::kOpen, n, name, length);
  snprintf(name + length - 6, 7, "%06lu", static_cast<unsigned long>(nextSuffix++ % 1000000));
  files[n].used = true;
  files[n].writable = true;
  strcpy(files[n].tempName, name);
  return kFirstFile + n;
}

// The bare PC starts no program: close-on-exec changes nothing.
int mkostemp(char* name, int) { return mkstemp(name); }

int rename(const char* from, const char* to) {
  int n = 0;
  if (!FileNamed(from, &n)) return Fail(ENOENT);
  barepc::SendFrames(barepc::channel::kCommit, n, to, strlen(to));
  files[n].used = false;
  return 0;
}

int unlink(const char* name) {
  int n = 0;
  if (!FileNamed(name, &n)) return Fail(ENOENT);
  barepc::SendFrames(barepc::channel::kAbort, n, nullptr, 0);
  files[n].used = false;
  return 0;
}

// The host gives a stored file the mode and owner its own umask and user
// give a new file, and puts it on its disk before it takes its name.
int fchmod(int fd, mode_t) { return FileOf(fd) ? 0 : Fail(EBADF); }
int fchown(int fd, uid_t, gid_t) { return FileOf(fd) ? 0 : Fail(EBADF); }
// A file the guest writes only grows: none is cut short.
int ftruncate(int fd, off_t) { return Fail(FileOf(fd) ? EINVAL : EBADF); }
int fsync(int fd) { return FileOf(fd) ? 0 : Fail(EBADF); }
mode_t umask(mode_t mask) {
  const mode_t old = fileMask;
  fileMask = mask & 0777;
  return old;
}

void* sbrk(ptrdiff_t increment) {
  if (increment > heapLimit - heapTop || increment < end - heapTop) {
    errno = ENOMEM;
    return reinterpret_cast<void*>(-1);
  }
  char* old = heapTop;
  heapTop += increment;
  return old;
}

void _exit(int status) { barepc::PowerOff(status); }
int kill(int, int sig) { barepc::PowerOff(128 + sig); }
int getpid() { return 1; }
clock_t times(struct tms*) { return static_cast<clock_t>(-1); }
int gettimeofday(struct timeval*, void*) { return Fail(ENOSYS); }

// The C++ runtime the program's code may reach without the C++ library.
void* __dso_handle = nullptr;
int __cxa_atexit(void (*)(void*), void*, void*) { return 0; }
void __cxa_pure_virtual() { abort(); }

}  // extern "C"

void* operator new(size_t size) {
  void* p = malloc(size ? size : 1);
  if (!p) abort();
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
