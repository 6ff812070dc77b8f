// Waking the camera and switching camera and port to this program's speed.
#pragma once

#include <cstdint>

#include "serial/port.h"

// The port after the switch: the target speed, a 16384-byte ring, 8N1.
extern const PortConfig TargetPortConfig;

// How long a wake-up goes on without a NAK: 36 BIOS ticks, about 2 s.
inline constexpr uint16_t kWakeTicks = 36;

// Sends WakeBytes until the camera answers NAK: 0, or -1 when no NAK came
// within kWakeTicks.
int16_t WakeCamera(int16_t port);

// Wakes the camera, sets it to 19200 baud, wakes it again, sets it and the
// port to the target speed: 0, or -1 when a wake-up got no answer (the
// port still at 19200 baud).
int16_t SetCamediaSpeed(int16_t port);

// SetCamediaSpeed, announced before and, when it worked, after: 0 or -1.
int16_t SwitchCamediaSpeed(int16_t port);

// For a camera silent at the target speed, as one back at its power-on
// speed: one announced switch from 19200 baud; the port ends at the target
// speed either way.
void RecoverCamediaSpeed(int16_t port);

// The announced switch, up to ten times; then the run fails (status 1).
// When the first attempt's first wake-up got no NAK, the second attempt
// first sends one WakeByte at the target speed: a camera that answers it
// there is taken as switched, and the port stays at the target speed.
void InitializeCamedia(int16_t port);
