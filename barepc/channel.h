// The guest's end of the host channel (channel_format.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "barepc/channel_format.h"

namespace pc {

// Finds the channel before the first frame: the debug console where the
// machine has one (an emulator's), else COM2, polled.
void OpenChannel();

// Whether the exit device comes with the channel: an emulator's debug
// console has it beside it; a machine with the channel on COM2 has none.
bool ChannelHasExitDevice();

// Sends one frame or, for a longer payload, as many as it takes: kind, an
// optional first byte of each payload (a file's number), then the bytes.
void SendFrames(uint8_t kind, int prefix, const void* bytes, size_t count);

// Completes a frame that a CPU exception cut short (the rest of its head,
// then zero bytes for the rest of its payload), so that whatever is sent
// next is read as a frame of its own.
void FinishFrame();

}  // namespace pc
