// Waking the camera and switching camera and port to this program's speed.
#pragma once

#include <cstdint>

#include "serial/port.h"

// The port after the switch: this program's target speed, a 16384-byte
// ring, no flow control, 8N1.
extern const PortConfig TargetPortConfig;

// How long the wake-up exchange goes on without a NAK before it gives up:
// 36 BIOS ticks, about two seconds.
inline constexpr uint16_t kWakeTicks = 36;

// Sends WakeBytes until the camera answers NAK: 0, or -1 when no NAK came
// within kWakeTicks.
int16_t WakeCamera(int16_t port);

// Wakes the camera, tells it to stay at 19200 baud, wakes it again, tells it
// this program's target speed and moves the port there. 0, or -1 when a
// wake-up got no answer (the port then still runs at 19200 baud).
int16_t SetCamediaSpeed(int16_t port);

// One announced attempt of the switch: "SetCamediaSpeed calling", the
// switch, and "Camedia Speed set!" and "Done" when the camera answered.
// 0, or -1 when it did not (the port then still runs at 19200 baud).
int16_t SwitchCamediaSpeed(int16_t port);

// For a camera that no longer answers at the target speed, as one that
// fell back to its power-on speed (a power dip, its idle time-out): the
// port goes to 19200 baud for one announced attempt of the switch, and
// back to the target speed when that got no answer either. Either way the
// port ends at the target speed.
void RecoverCamediaSpeed(int16_t port);

// Announces and performs the speed switch, with up to ten attempts; after
// the tenth failed one the port is closed and the program ends (status 1).
void InitializeCamedia(int16_t port);
