#include "camera/thumbnails.h"

#include <cstdio>
#include <cstring>

#include "camera/packets.h"
#include "camera/reply.h"
#include "camera/transfer.h"
#include "serial/port.h"
#include "serial/stream.h"

int32_t GetAllThumbnails(int16_t port) {
  SendBytes(port, Register16Query, kReadPacketSize);
  ReadAnswer(port, kRegisterReplySize);
  SendBytes(port, &ACK, 1);
  StepDelay(build::kStepDelay);

  SendBytes(port, PageCountQuery, kReadPacketSize);
  StepDelay(build::kStepDelay);
  const bool counted = ReadBlock(port, PageCountReply, kRegisterReplySize) != nullptr;
  StepDelay(build::kStepDelay);
  if (!counted || !IsRegisterReplyHead(PageCountReply)) {
    // A camera that stopped answering, or something else in place of the
    // reply; without its count there is nothing to walk.
    FailRun(port, "Cannot Get Number Of Pages \nAbort\n");
  }

  SendBytes(port, &ACK, 1);
  SendBytes(port, Register16Query, kReadPacketSize);
  StepDelay(build::kStepDelay);
  ReadAnswer(port, kRegisterReplySize);
  StepDelay(build::kStepDelay);
  SendBytes(port, &ACK, 1);

  uint32_t count = Le32(PageCountReply + kReplyValue);
  fprintf(stdout, "%ld pages \n", static_cast<long>(static_cast<int32_t>(count)));
  if (count > kMaxThumbnails) {
    fprintf(stderr, "Only the first %lu thumbnails can be fetched\n", static_cast<unsigned long>(kMaxThumbnails));
    count = kMaxThumbnails;
  }

  for (uint32_t i = 0; i < count; ++i) {
    fprintf(stdout, "%d/%ld \n", static_cast<int>(i + 1), static_cast<long>(static_cast<int32_t>(count)));
    GetAThumbnail(port, static_cast<int16_t>(i));
  }

  SendBytes(port, SpeedPacket(0), kSetPacketSize);
  ReadAnswer(port, 1);
  return 0;
}

void GetAThumbnail(int16_t port, int16_t n) {
  const int32_t number = static_cast<int32_t>(n) + 1;
  SetSelectedPicture(static_cast<uint32_t>(number));
  SendBytes(port, SelectPicturePacket, kSetPacketSize);
  StepDelay(build::kStepDelay);
  ReadAnswer(port, 1);

  SendBytes(port, ThumbnailSizeQuery, kReadPacketSize);
  StepDelay(build::kStepDelay);
  // A reply that does not come whole leaves zeros, never an older reply.
  memset(ThumbnailSizeReply, 0, sizeof ThumbnailSizeReply);
  const bool whole = ReadBlock(port, ThumbnailSizeReply, kRegisterReplySize) != nullptr;
  StepDelay(build::kStepDelay);

  SendBytes(port, &ACK, 1);
  StepDelay(build::kStepDelay);

  char name[256];
  snprintf(name, sizeof name, "thumb%03d.jpg", static_cast<int>(number));
  PrepareFile(name, port);
  // The data request goes out before the reply is examined, but not for a
  // thumbnail that a well-formed reply says is empty.
  const int32_t size = static_cast<int32_t>(Le32(ThumbnailSizeReply + kReplyValue));
  const bool wellFormed = whole && IsRegisterReplyHead(ThumbnailSizeReply);
  if (!wellFormed || size != 0) SendBytes(port, ThumbnailDataRequest, kReadPacketSize);

  fprintf(stdout, "size = %08ld ", static_cast<long>(size));
  if (!wellFormed) {
    FailRun(port, "Error reading \n");
  }

  ReceiveToFile(name, port, size);

  SendBytes(port, Register39Query, kReadPacketSize);
  StepDelay(build::kStepDelay);
  ReadAnswer(port, kRegisterReplySize);
  StepDelay(build::kStepDelay);
  SendBytes(port, &ACK, 1);
  StepDelay(build::kStepDelay);
}
