// Downloading a range of pictures, with a budget of ten passes.
#pragma once

#include <cstdint>

// The end of a range without a given end.
inline constexpr int32_t kEndOfCamera = 65535;

// The largest picture count the range walk takes on: its index is a signed
// 16-bit number.
inline constexpr int32_t kMaxPictures = 32767;

// Fetches the pictures from 0-based start up to exclusive end; negative
// values count back from the camera's last picture. Returns when the range
// is complete; ends the program (status 1) when it cannot be.
void GetPictureRange(int16_t port, int32_t start, int32_t end);
