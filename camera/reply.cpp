/*
 * Both readers ask ReadWithTimeout for a fixed number of bytes and judge the answer by the count
 * it writes back; ReadAnswer reports a short one, ReadPacketHead leaves that to its caller.
 */
#include "camera/reply.h"

#include <cstdio>

#include "camera/packets.h"
#include "serial/port.h"
#include "serial/stream.h"

uint8_t* ReadAnswer(int16_t port, int32_t n) {
  int32_t length = n;
  uint8_t* p = ReadWithTimeout(port, nullptr, &length);
  StepDelay(build::kStepDelay);
  if (length >= n) return p;
  fprintf(stderr, "\nReading Time Out Error %ld/%ld :", static_cast<long>(length), static_cast<long>(n));
  for (int32_t i = 0; i < length; ++i) fprintf(stdout, "%02x ", p[i]);
  fputs("\n", stderr);
  return nullptr;
}

int32_t ReadPacketHead(int16_t port) {
  int32_t length = kPacketHeadSize;
  StepDelay(build::kStepDelay);
  const uint8_t* p = ReadWithTimeout(port, nullptr, &length);
  // A 16-bit length is never negative, so -1 cannot be mistaken for one.
  if (!p || length < kPacketHeadSize) return -1;
  const int32_t payload = Le16(p + kReplyLength);
  StepDelay(build::kStepDelay);
  if (p[kReplyType] != kReplyTypeMore && p[kReplyType] != kReplyTypeLast) {
    FailRun(port, "Packet Head read error \n");
  }
  return payload;
}
