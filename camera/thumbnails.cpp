#include "camera/thumbnails.h"

#include <cstdio>
#include <cstring>

#include "camera/packets.h"
#include "camera/reply.h"
#include "camera/transfer.h"
#include "serial/port.h"
#include "serial/stream.h"

namespace {

// Sends the page count query and reads its reply into PageCountReply:
// whether a register reply came whole.
bool AskPageCount(int16_t port) {
  SendBytes(port, PageCountQuery, kReadPacketSize);
  StepDelay(build::kStepDelay);
  const bool counted = ReadBlock(port, PageCountReply, kRegisterReplySize) != nullptr;
  StepDelay(build::kStepDelay);
  return counted && IsRegisterReplyHead(PageCountReply);
}

// Sends the thumbnail size query, reads its reply into
// ThumbnailSizeReply and acknowledges it, whatever came: whether a
// register reply came whole. One that did not leaves zeros, never an
// older reply.
bool AskThumbnailSize(int16_t port) {
  SendBytes(port, ThumbnailSizeQuery, kReadPacketSize);
  StepDelay(build::kStepDelay);
  memset(ThumbnailSizeReply, 0, sizeof ThumbnailSizeReply);
  const bool whole = ReadBlock(port, ThumbnailSizeReply, kRegisterReplySize) != nullptr;
  StepDelay(build::kStepDelay);

  SendBytes(port, &ACK, 1);
  StepDelay(build::kStepDelay);
  return whole && IsRegisterReplyHead(ThumbnailSizeReply);
}

}  // namespace

int32_t GetAllThumbnails(int16_t port) {
  SendBytes(port, Register16Query, kReadPacketSize);
  ReadAnswer(port, kRegisterReplySize);
  SendBytes(port, &ACK, 1);
  StepDelay(build::kStepDelay);

  if (!AskPageCount(port)) {
    // A camera that stopped answering, or something else in place of the
    // reply; without its count there is nothing to walk.
    FailRun(port, "Cannot Get Number Of Pages \nAbort\n");
  }
  if (!IsRegisterSumRight(PageCountReply)) {
    // A checksum that is wrong: acknowledged, and asked once more once
    // the line is quiet (the reply may have had a character too many);
    // two readings that disagree give no count either.
    uint8_t first[kRegisterReplySize];
    memcpy(first, PageCountReply, sizeof first);
    SendBytes(port, &ACK, 1);
    NoteUnfinishedAnswer();
    StepDelay(build::kStepDelay);
    if (!AskPageCount(port) || !IsSecondReplyTaken(first, PageCountReply)) {
      FailRun(port, "Cannot Get Number Of Pages \nAbort\n");
    }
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

  bool wellFormed = AskThumbnailSize(port);
  if (wellFormed && !IsRegisterSumRight(ThumbnailSizeReply)) {
    // A checksum that is wrong: asked once more once the line is quiet.
    // Two readings that disagree end the run as a reply that is none does.
    uint8_t first[kRegisterReplySize];
    memcpy(first, ThumbnailSizeReply, sizeof first);
    NoteUnfinishedAnswer();
    wellFormed = AskThumbnailSize(port) && IsSecondReplyTaken(first, ThumbnailSizeReply);
  }

  char name[256];
  snprintf(name, sizeof name, "thumb%03d.jpg", static_cast<int>(number));
  PrepareFile(name, port);
  // The data request goes out before a reply that is none ends the run,
  // but not for a thumbnail that a well-formed reply says is empty.
  const int32_t size = static_cast<int32_t>(Le32(ThumbnailSizeReply + kReplyValue));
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
