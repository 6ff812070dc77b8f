#include "camera/link.h"

#include <cstdio>

#include "camera/packets.h"
#include "serial/port.h"
#include "serial/receive.h"
#include "serial/stream.h"

const PortConfig TargetPortConfig = {build::kTargetBaud, 0x4000, 0, 0x03};

namespace {

constexpr int kAttempts = 10;

// How long a wake byte at the target speed waits for its NAK after the step
// pause: two BIOS ticks, 55 to 110 ms. A camera at that speed answers at
// once; one back at 19200 baud never does.
constexpr uint16_t kTargetWakeTicks = 2;

// The first wake-up of the last SetCamediaSpeed got no NAK at 19200 baud.
bool FirstWakeUnanswered = false;

// A set request and the camera's one-byte answer, which tells nothing.
void SetRequest(int16_t port, const uint8_t* packet) {
  uint8_t answer;
  WriteBytes(port, packet, kSetPacketSize);
  StepDelay(build::kStepDelay);
  ReadBytes(port, &answer, 1);
  StepDelay(build::kStepDelay);
}

// One WakeByte at the target speed, for a camera still there from a run
// before: 0 when it answers NAK, the port then at the target speed; -1
// otherwise, the port back at 19200 baud. Something else that came is let
// go, with whatever may follow it, before the next exchange.
int16_t WakeAtTargetSpeed(int16_t port) {
  if (ConfigurePort(&TargetPortConfig) != 0) {
    fputs("Cannot set the port to the camera's speed: no memory for the receive buffer\n", stderr);
    return -1;
  }
  uint8_t answer = 0;
  WriteBytes(port, &WakeByte, 1);
  StepDelay(build::kStepDelay);
  const uint16_t got = ReadBytesWithin(port, &answer, 1, kTargetWakeTicks);
  if (got == 1 && answer == NAK) return 0;
  if (got == 1) NoteUnfinishedAnswer();
  if (ConfigurePort(&DefaultPortConfig) != 0)
    fputs("Cannot set the port back to 19200 baud: no memory for the receive buffer\n", stderr);
  return -1;
}

}  // namespace

int16_t WakeCamera(int16_t port) {
  // Leftovers go first (each would cost a WakeByte and leave a NAK too
  // many); the wake-up's own time starts after. Any byte but NAK, or none,
  // costs one more WakeByte.
  SettleLine(port);
  const uint32_t start = ReadTickCount();
  do {
    uint8_t answer = 0;
    WriteBytes(port, &WakeByte, 1);
    StepDelay(build::kStepDelay);
    if (ReadBytes(port, &answer, 1) == 1 && answer == NAK) return 0;
  } while (TicksSince(start, ReadTickCount()) < kWakeTicks);
  return -1;
}

int16_t SetCamediaSpeed(int16_t port) {
  FirstWakeUnanswered = WakeCamera(port) != 0;
  if (FirstWakeUnanswered) return -1;
  SetRequest(port, SpeedPacket(2));
  if (WakeCamera(port) != 0) return -1;
  SetRequest(port, TargetSpeedPacket());
  if (ConfigurePort(&TargetPortConfig) != 0) {
    // The port stays as it was, at 19200 baud on its old ring, while the
    // camera has moved on; the exchanges that follow will say so.
    fputs("Cannot set the port to the camera's new speed: no memory for the receive buffer\n", stderr);
  }
  return 0;
}

int16_t SwitchCamediaSpeed(int16_t port) {
  fputs("SetCamediaSpeed calling\n", stdout);
  if (SetCamediaSpeed(port) != 0) return -1;
  fputs("Camedia Speed set!\n", stdout);
  fputs("Done\n", stdout);
  return 0;
}

void RecoverCamediaSpeed(int16_t port) {
  if (ConfigurePort(&DefaultPortConfig) != 0) {
    fputs("Cannot set the port back to 19200 baud: no memory for the receive buffer\n", stderr);
    return;
  }
  if (SwitchCamediaSpeed(port) == 0) return;
  // Nothing answered at 19200 baud either: the port goes back to where
  // the camera was last seen.
  if (ConfigurePort(&TargetPortConfig) != 0)
    fputs("Cannot set the port to the camera's speed: no memory for the receive buffer\n", stderr);
}

void InitializeCamedia(int16_t port) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt != 0) fputs("Retry:", stderr);
    // A camera silent at 19200 baud from the first wake byte on may be one
    // a run before left at the target speed: the second attempt looks
    // there first, and a camera found there needs no switch.
    if (attempt == 1 && FirstWakeUnanswered) {
      fputs("SetCamediaSpeed calling\n", stdout);
      if (WakeAtTargetSpeed(port) == 0 || SetCamediaSpeed(port) == 0) {
        fputs("Camedia Speed set!\n", stdout);
        fputs("Done\n", stdout);
        return;
      }
      continue;
    }
    if (SwitchCamediaSpeed(port) == 0) return;
  }
  FailRun(port, "Cannot Initialize Camedia \nAbort\n");
}
