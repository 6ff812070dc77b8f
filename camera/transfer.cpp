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
// it is complete, so that a failure never leaves a partial picture and
// never damages the picture stored before under that name.
char tempName[300];
// The object being received, held here so that a program that ends in the
// middle of a transfer still finds it to release.
uint8_t* buffer = nullptr;
bool cleanupRegistered = false;

void RemoveTempFile() {
  if (tempName[0]) unlink(tempName);
  tempName[0] = '\0';
}

void ReleaseBuffer() {
  FarFree(buffer);
  buffer = nullptr;
}

void CleanUp() {
  RemoveTempFile();
  ReleaseBuffer();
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

// The failed call's error number is still in errno.
[[noreturn]] void CannotWrite(const char* fileName, int16_t port, int fd) {
  const int error = errno;
  if (fd >= 0) close(fd);
  RemoveTempFile();
  FailRun(port, "Cannot write to %s \npicpull: %s: %s\n", fileName, fileName, strerror(error));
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
    if (len < 0) {
      ReleaseBuffer();
      return -1;
    }
    if (len > remaining) {
      // More than the object has left would run past its buffer.
      fputs("Packet Length Error \n", stderr);
      NoteUnfinishedAnswer();
      ReleaseBuffer();
      return -1;
    }
    StepDelay(build::kStepDelay);
    int32_t length = len;
    ReadWithTimeout(port, at, &length);
    if (length < len) {
      ReleaseBuffer();
      return -1;
    }
    const uint16_t sum = Checksum(at, len);
    at += len;
    StepDelay(build::kStepDelay);
    uint8_t field[2];
    length = 2;
    ReadWithTimeout(port, field, &length);
    if (length < 2 || sum != Le16(field)) {
      fputs("Packet Checksum Error \n", stderr);
      NoteUnfinishedAnswer();
      ReleaseBuffer();
      return -1;
    }
    remaining -= len;
    SendBytes(port, &ACK, 1);
    StepDelay(build::kStepDelay);
    // The product in 64 bits: 20 x size does not fit 32 bits above 100 MB.
    const int32_t dots = static_cast<int32_t>(int64_t{kDots} * (size - remaining) / size);
    for (; dotsShown < dots; ++dotsShown) fputs(".", stderr);
  }

  fprintf(stdout, " -> %20s\n", fileName);
  const int fd = CreateTemp(fileName);
  if (fd < 0) CannotWrite(fileName, port, fd);
  at = buffer;
  for (remaining = size; remaining > 0; remaining -= kPieceSize) {
    const int32_t piece = remaining < kPieceSize ? remaining : kPieceSize;
    if (!WriteAll(fd, at, piece)) CannotWrite(fileName, port, fd);
    at += piece;
    fputs(piece < kPieceSize ? "#" : "*", stdout);
  }
  // On disk before it takes the old file's place.
  if (fsync(fd) != 0 && errno != EINVAL) CannotWrite(fileName, port, fd);
  if (close(fd) != 0) CannotWrite(fileName, port, -1);
  if (rename(tempName, fileName) != 0) CannotWrite(fileName, port, -1);
  tempName[0] = '\0';
  fputs("\n", stdout);
  fputs("\n", stderr);
  ReleaseBuffer();
  return 0;
}
