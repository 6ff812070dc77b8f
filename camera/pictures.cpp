#include "camera/pictures.h"

#include <cstdio>

#include "camera/link.h"
#include "camera/packets.h"
#include "camera/reply.h"
#include "camera/transfer.h"
#include "serial/port.h"
#include "serial/stream.h"

namespace {

constexpr int32_t kPageCountTries = 10;

}  // namespace

uint16_t GetNumberOfPages(int16_t port) {
  int32_t attempt = 0;
  for (; attempt < kPageCountTries; ++attempt) {
    if (attempt != 0) fputs("Retry Get Number Of Pages ..", stderr);
    SendBytes(port, PageCountQuery, kReadPacketSize);
    int32_t length = kRegisterReplySize;
    StepDelay(build::kStepDelay);
    ReadWithTimeout(port, PageCountReply, &length);
    StepDelay(build::kStepDelay);
    if (length >= kRegisterReplySize && IsRegisterReplyHead(PageCountReply)) {
      SendBytes(port, &ACK, 1);
      StepDelay(0);
      break;
    }
    // Whatever came in place of the reply (a stray NAK, a shifted reply)
    // is not a count; the try after it starts on a settled line.
    if (length >= kRegisterReplySize) NoteUnfinishedAnswer();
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

  WriteBytes(port, Register16Query, kReadPacketSize);
  StepDelay(build::kStepDelay);
  if (ReadBytes(port, answer, kRegisterReplySize) != kRegisterReplySize) return -1;
  if (!IsRegisterReplyHead(answer)) {
    NoteUnfinishedAnswer();
    return -1;
  }
  StepDelay(build::kStepDelay);

  WriteBytes(port, &ACK, 1);
  StepDelay(build::kStepDelay);

  const int32_t number = static_cast<int32_t>(n) + 1;
  SetSelectedPicture(static_cast<uint32_t>(number));
  WriteBytes(port, SelectPicturePacket, kSetPacketSize);
  StepDelay(build::kStepDelay);
  if (ReadBytes(port, answer, 1) != 1) return -1;
  StepDelay(build::kStepDelay);

  WriteBytes(port, PictureSizeQuery, kReadPacketSize);
  int32_t length = kRegisterReplySize;
  StepDelay(build::kStepDelay);
  ReadWithTimeout(port, PictureSizeReply, &length);
  StepDelay(build::kStepDelay);
  WriteBytes(port, &ACK, 1);
  if (length < kRegisterReplySize) return -1;

  if (!IsRegisterReplyHead(PictureSizeReply)) {
    FailRun(port, "Error reading \n");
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
