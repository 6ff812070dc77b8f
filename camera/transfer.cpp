#include "camera/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camera/packets.h"
#include "camera/reply.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "serial/port.h"
#include "serial/stream.h"

namespace {

constexpr int32_t kDots = 20;
constexpr int32_t kPieceSize = 16384;

// The file being written, under a temporary name beside its final one until
// it is complete (PrepareFile makes it).
char tempName[300];
int tempFd = -1;
char preparedFor[256];  // the final name the temporary file is for
// The object being received, here for the exit hook to release.
uint8_t* buffer = nullptr;
bool cleanupRegistered = false;

// Closes fd; a close a signal interrupted is done again only while fd is
// still open (Linux closes it anyway).
int CloseFile(int fd) {
  for (;;) {
    if (close(fd) == 0) return 0;
    if (errno != EINTR) return -1;
    if (fcntl(fd, F_GETFD) == -1) return 0;
  }
}

// fsync, done again when a signal interrupted it; a file system that
// cannot sync (EINVAL and the like) counts as synced.
bool SyncFile(int fd) {
  int r;
  do r = fsync(fd);
  while (r != 0 && errno == EINTR);
  return r == 0 || errno == EINVAL || errno == ENOSYS || errno == ENOTSUP;
}

// Syncs the current folder after a rename; one that cannot be opened (not
// readable, or none, as on the bare PC) counts as synced.
bool SyncFolder() {
  const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES || errno == EPERM || errno == ENOSYS;
  const bool synced = SyncFile(fd);
  const int error = errno;
  CloseFile(fd);
  errno = error;
  return synced;
}

void RemoveTempFile() {
  if (tempFd >= 0) CloseFile(tempFd);
  tempFd = -1;
  if (tempName[0]) unlink(tempName);
  tempName[0] = '\0';
  preparedFor[0] = '\0';
}

void ReleaseBuffer() {
  FarFree(buffer);
  buffer = nullptr;
}

void CleanUp() {
  RemoveTempFile();
  ReleaseBuffer();
}

// A transfer that failed leaves nothing behind, not even its temporary file.
int16_t Abandon() {
  RemoveTempFile();
  ReleaseBuffer();
  return -1;
}

bool WriteAll(int fd, const uint8_t* bytes, int32_t count) {
  while (count > 0) {
    const ssize_t n = write(fd, bytes, static_cast<size_t>(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += n;
    count -= static_cast<int32_t>(n);
  }
  return true;
}

[[noreturn]] void CannotStore(const char* fileName, int16_t port, const char* reason) {
  RemoveTempFile();
  FailRun(port, "Cannot write to %s \npicpull: %s: %s\n", fileName, fileName, reason);
}

// The failed call's error number is still in errno.
[[noreturn]] void CannotWrite(const char* fileName, int16_t port) { CannotStore(fileName, port, strerror(errno)); }

// Why fileName cannot take the new file's place, or nullptr: nothing, a
// symbolic link (replaced, not followed) or a writable regular file can.
const char* Obstacle(const char* fileName) {
  struct stat st;
  if (fstatat(AT_FDCWD, fileName, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) return nullptr;
  if (S_ISDIR(st.st_mode)) return strerror(EISDIR);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (faccessat(AT_FDCWD, fileName, W_OK, AT_EACCESS) != 0) return strerror(errno);
  return nullptr;
}

// Creates the temporary file beside fileName, readable and writable as an
// ordinary new file would be.
int CreateTemp(const char* fileName) {
  snprintf(tempName, sizeof tempName, ".%s.XXXXXX", fileName);
  const int fd = mkstemp(tempName);
  if (fd < 0) {
    tempName[0] = '\0';
    return -1;
  }
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  return fd;
}

}  // namespace

void PrepareFile(const char* fileName, int16_t port) {
  if (!cleanupRegistered) {
    AtProgramExit(CleanUp);
    cleanupRegistered = true;
  }
  RemoveTempFile();
  if (const char* reason = Obstacle(fileName)) CannotStore(fileName, port, reason);
  tempFd = CreateTemp(fileName);
  if (tempFd < 0) CannotWrite(fileName, port);
  snprintf(preparedFor, sizeof preparedFor, "%s", fileName);
}

int16_t ReceiveToFile(const char* fileName, int16_t port, int32_t size) {
  if (!cleanupRegistered) {
    AtProgramExit(CleanUp);
    cleanupRegistered = true;
  }
  buffer = size > 0 ? static_cast<uint8_t*>(FarCalloc(static_cast<size_t>(size), 1)) : nullptr;
  if (!buffer) {
    fputs("Cannot alloc packet buffer for file write\n", stderr);
    ClosePort(port);
    Abort();
  }

  int32_t remaining = size;
  int32_t dotsShown = 0;
  uint8_t* at = buffer;
  while (remaining > 0) {
    const int32_t len = ReadPacketHead(port);
    if (len < 0) return Abandon();
    if (len > remaining) {
      // More than the object has left would run past its buffer.
      fputs("Packet Length Error \n", stderr);
      NoteUnfinishedAnswer();
      return Abandon();
    }
    StepDelay(build::kStepDelay);
    int32_t length = len;
    ReadWithTimeout(port, at, &length);
    if (length < len) return Abandon();
    const uint16_t sum = Checksum(at, len);
    at += len;
    StepDelay(build::kStepDelay);
    uint8_t field[2];
    length = 2;
    ReadWithTimeout(port, field, &length);
    if (length < 2 || sum != Le16(field)) {
      fputs("Packet Checksum Error \n", stderr);
      NoteUnfinishedAnswer();
      return Abandon();
    }
    remaining -= len;
    SendBytes(port, &ACK, 1);
    StepDelay(build::kStepDelay);
    // The product in 64 bits: 20 x size does not fit 32 bits above 100 MB.
    const int32_t dots = static_cast<int32_t>(int64_t{kDots} * (size - remaining) / size);
    for (; dotsShown < dots; ++dotsShown) fputs(".", stderr);
  }

  fprintf(stdout, " -> %20s\n", fileName);
  if (tempFd < 0 || strcmp(preparedFor, fileName) != 0) PrepareFile(fileName, port);
  at = buffer;
  for (remaining = size; remaining > 0; remaining -= kPieceSize) {
    const int32_t piece = remaining < kPieceSize ? remaining : kPieceSize;
    if (!WriteAll(tempFd, at, piece)) CannotWrite(fileName, port);
    at += piece;
    fputs(piece < kPieceSize ? "#" : "*", stdout);
  }
  // The data on disk before the rename, the name after it.
  if (!SyncFile(tempFd)) CannotWrite(fileName, port);
  const int fd = tempFd;
  tempFd = -1;
  if (CloseFile(fd) != 0) CannotWrite(fileName, port);
  if (rename(tempName, fileName) != 0) CannotWrite(fileName, port);
  tempName[0] = '\0';
  preparedFor[0] = '\0';
  if (!SyncFolder()) CannotWrite(fileName, port);
  fputs("\n", stdout);
  fputs("\n", stderr);
  ReleaseBuffer();
  return 0;
}
