#include "camera/pictures.h"

#include <cstdio>
#include <cstring>

#include "camera/link.h"
#include "camera/packets.h"
#include "camera/reply.h"
#include "camera/transfer.h"
#include "serial/port.h"
#include "serial/stream.h"

namespace {

constexpr int32_t kPageCountTries = 10;

// Sends the page count query and reads its reply into reply: 0 when a
// register reply came whole, -1 when not (what came in its place, a stray
// NAK or a shifted reply, is left to settle before the next try).
int16_t AskPageCount(int16_t port, uint8_t* reply) {
  SendBytes(port, PageCountQuery, kReadPacketSize);
  int32_t length = kRegisterReplySize;
  StepDelay(build::kStepDelay);
  ReadWithTimeout(port, reply, &length);
  StepDelay(build::kStepDelay);
  if (length < kRegisterReplySize) return -1;
  if (!IsRegisterReplyHead(reply)) {
    NoteUnfinishedAnswer();
    return -1;
  }
  return 0;
}

// Sends the status query, reads its reply into reply and acknowledges it:
// 0, or -1 when no register reply came whole (what came in its place is
// left to settle).
int16_t AskStatus(int16_t port, uint8_t* reply) {
  WriteBytes(port, Register16Query, kReadPacketSize);
  StepDelay(build::kStepDelay);
  if (ReadBytes(port, reply, kRegisterReplySize) != kRegisterReplySize) return -1;
  if (!IsRegisterReplyHead(reply)) {
    NoteUnfinishedAnswer();
    return -1;
  }
  StepDelay(build::kStepDelay);

  WriteBytes(port, &ACK, 1);
  StepDelay(build::kStepDelay);
  return 0;
}

// Sends the picture size query, reads its reply into reply and
// acknowledges it, whatever came: the count of bytes that came.
int32_t AskPictureSize(int16_t port, uint8_t* reply) {
  WriteBytes(port, PictureSizeQuery, kReadPacketSize);
  int32_t length = kRegisterReplySize;
  StepDelay(build::kStepDelay);
  ReadWithTimeout(port, reply, &length);
  StepDelay(build::kStepDelay);
  WriteBytes(port, &ACK, 1);
  return length;
}

}  // namespace

uint16_t GetNumberOfPages(int16_t port) {
  int32_t attempt = 0;
  for (; attempt < kPageCountTries; ++attempt) {
    if (attempt != 0) fputs("Retry Get Number Of Pages ..", stderr);
    if (AskPageCount(port, PageCountReply) != 0) continue;
    if (!IsRegisterSumRight(PageCountReply)) {
      // A checksum that is wrong: acknowledged, and asked once more once
      // the line is quiet (the reply may have had a character too many).
      uint8_t first[kRegisterReplySize];
      memcpy(first, PageCountReply, sizeof first);
      SendBytes(port, &ACK, 1);
      NoteUnfinishedAnswer();
      StepDelay(build::kStepDelay);
      if (AskPageCount(port, PageCountReply) != 0) continue;
      if (!IsSecondReplyTaken(first, PageCountReply)) {
        SendBytes(port, &ACK, 1);
        StepDelay(build::kStepDelay);
        continue;
      }
    }
    SendBytes(port, &ACK, 1);
    StepDelay(0);
    break;
  }
  if (attempt == kPageCountTries) {
    FailRun(port, "Cannot Get Number Of Pages \nAbort\n");
  }
  return Le16(PageCountReply + kReplyValue);
}

int16_t GetAPicture(int16_t port, int16_t n) {
  uint8_t answer[kRegisterReplySize];

  if (WakeCamera(port) != 0) {
    // No NAK at the target speed. An answer that turns up late shows the
    // camera still there; silence, that it may be back at 19200 baud.
    // This pass fails either way; the next one finds it at our speed.
    if (SettleLine(port) == 0) RecoverCamediaSpeed(port);
    return -1;
  }

  // The answers of these steps are not examined, but one that does not
  // come, or a status reply that is not one, fails the pass: what follows
  // would be read out of step.
  WriteBytes(port, TargetSpeedPacket(), kSetPacketSize);
  StepDelay(build::kStepDelay);
  if (ReadBytes(port, answer, 1) != 1) return -1;
  StepDelay(build::kStepDelay);

  if (AskStatus(port, answer) != 0) return -1;
  if (!IsRegisterSumRight(answer)) {
    // A checksum that is wrong: asked once more once the line is quiet;
    // two readings that disagree fail the pass.
    uint8_t first[kRegisterReplySize];
    memcpy(first, answer, sizeof first);
    NoteUnfinishedAnswer();
    if (AskStatus(port, answer) != 0 || !IsSecondReplyTaken(first, answer)) return -1;
  }

  const int32_t number = static_cast<int32_t>(n) + 1;
  SetSelectedPicture(static_cast<uint32_t>(number));
  WriteBytes(port, SelectPicturePacket, kSetPacketSize);
  StepDelay(build::kStepDelay);
  if (ReadBytes(port, answer, 1) != 1) return -1;
  StepDelay(build::kStepDelay);

  if (AskPictureSize(port, PictureSizeReply) < kRegisterReplySize) return -1;
  if (!IsRegisterReplyHead(PictureSizeReply)) {
    FailRun(port, "Error reading \n");
  }
  if (!IsRegisterSumRight(PictureSizeReply)) {
    // A checksum that is wrong: asked once more once the line is quiet.
    // Two readings that disagree end the run as a reply that is none does.
    uint8_t first[kRegisterReplySize];
    memcpy(first, PictureSizeReply, sizeof first);
    NoteUnfinishedAnswer();
    StepDelay(build::kStepDelay);
    if (AskPictureSize(port, PictureSizeReply) < kRegisterReplySize) return -1;
    if (!IsRegisterReplyHead(PictureSizeReply) || !IsSecondReplyTaken(first, PictureSizeReply)) {
      FailRun(port, "Error reading \n");
    }
  }
  const int32_t size = static_cast<int32_t>(Le32(PictureSizeReply + kReplyValue));
  fprintf(stdout, "size = %08ld ", static_cast<long>(size));

  char name[256];
  snprintf(name, sizeof name, "pic%05d.jpg", static_cast<int>(number));
  PrepareFile(name, port);

  // An empty picture has no data to ask for.
  if (size != 0) SendBytes(port, PictureDataRequest, kReadPacketSize);
  StepDelay(build::kStepDelay);

  if (ReceiveToFile(name, port, size) != 0) return -1;

  SendBytes(port, TargetSpeedPacket(), kSetPacketSize);
  StepDelay(build::kStepDelay);
  ReadAnswer(port, 1);
  return 0;
}
