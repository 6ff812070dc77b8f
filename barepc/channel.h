// The guest's end of the host channel (channel_format.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "barepc/channel_format.h"

namespace barepc {

// Finds the channel before the first frame: the debug console where the
// machine has one (an emulator's) and forceCom2 is false, else COM2, whose
// bytes go out behind the program through a buffer that COM2's
// transmitter interrupt drains.
void OpenChannel(bool forceCom2);

// Whether the channel goes out through a buffer, which SetChannelBuffer
// can then make larger.
bool ChannelIsBuffered();

// The buffer's size for a PC with this much memory above the kernel.
size_t ChannelBufferSize(size_t freeMemory);

// Gives the channel a larger buffer, before anything of the program's is
// sent: size bytes at buffer, a power of two.
void SetChannelBuffer(uint8_t* buffer, size_t size);

// Whether the exit device comes with the channel: an emulator's debug
// console has it beside it; a machine with the channel on COM2 has none.
bool ChannelHasExitDevice();

// Sends one frame or, for a longer payload, as many as it takes: kind, an
// optional first byte of each payload (a file's number), then the bytes.
// Over COM2 it waits only while the buffer is full.
void SendFrames(uint8_t kind, int prefix, const void* bytes, size_t count);

// Completes a frame that a CPU exception cut short (the rest of its head,
// then zero bytes for the rest of its payload), so that whatever is sent
// next is read as a frame of its own.
void FinishFrame();

// Sends everything still in the buffer, with interrupts off, and waits
// until COM2's last bit is on the line.
void DrainChannel();

}  // namespace barepc
