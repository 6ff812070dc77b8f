// The download of every thumbnail.
#pragma once

#include <cstdint>

// The largest picture count the thumbnail walk takes on: its index is a
// signed 16-bit number.
inline constexpr uint32_t kMaxThumbnails = 32767;

// Fetches the thumbnail of every picture on the camera, then sends the
// camera back to its power-on speed. Returns 0.
int32_t GetAllThumbnails(int16_t port);

// Fetches the thumbnail of the picture with 0-based index n into
// "thumb%03d.jpg", numbered n + 1.
void GetAThumbnail(int16_t port, int16_t n);
