#include "camera/transfer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "camera/packets.h"
#include "camera/pending_file.h"
#include "camera/reply.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "serial/port.h"
#include "serial/stream.h"

namespace {

constexpr int32_t kDots = 20;
constexpr int32_t kPieceSize = 16384;

// The object being received, here for the exit hook to release.
uint8_t* buffer = nullptr;
bool cleanupRegistered = false;

void ReleaseBuffer() {
  FarFree(buffer);
  buffer = nullptr;
}

void CleanUp() {
  DropPendingFile();
  ReleaseBuffer();
}

void RegisterCleanUp() {
  if (cleanupRegistered) return;
  AtProgramExit(CleanUp);
  cleanupRegistered = true;
}

// A transfer that failed leaves nothing behind, not even its pending file.
int16_t Abandon() {
  DropPendingFile();
  ReleaseBuffer();
  return -1;
}

[[noreturn]] void CannotStore(const char* fileName, int16_t port, const char* reason) {
  DropPendingFile();
  FailRun(port, "Cannot write to %s \npicpull: %s: %s\n", fileName, fileName, reason);
}

}  // namespace

void PrepareFile(const char* fileName, int16_t port) {
  RegisterCleanUp();
  if (const char* reason = OpenPendingFile(fileName)) CannotStore(fileName, port, reason);
}

int16_t ReceiveToFile(const char* fileName, int16_t port, int32_t size) {
  RegisterCleanUp();
  // An empty object needs no memory and has no packets; one of 2 GiB or
  // more (negative here) is named as such and ends the run as memory that
  // cannot be had does.
  if (size < 0) {
    fprintf(stderr, "The camera reports a size of %lu bytes, more than picpull can hold (2 GiB)\n",
            static_cast<unsigned long>(static_cast<uint32_t>(size)));
    ClosePort(port);
    Abort();
  }
  buffer = size > 0 ? static_cast<uint8_t*>(FarCalloc(static_cast<size_t>(size), 1)) : nullptr;
  if (size > 0 && !buffer) {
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
  if (!PendingFileIsFor(fileName)) PrepareFile(fileName, port);
  at = buffer;
  for (remaining = size; remaining > 0; remaining -= kPieceSize) {
    const int32_t piece = remaining < kPieceSize ? remaining : kPieceSize;
    if (const char* reason = WritePendingFile(at, piece)) CannotStore(fileName, port, reason);
    at += piece;
    fputs(piece < kPieceSize ? "#" : "*", stdout);
  }
  if (const char* reason = CommitPendingFile(size)) CannotStore(fileName, port, reason);
  fputs("\n", stdout);
  fputs("\n", stderr);
  ReleaseBuffer();
  return 0;
}
