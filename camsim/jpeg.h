// JPEG coding for the simulated camera's card: images in memory encoded
// with libjpeg, and the thumbnail the camera hands out for a picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace camsim {

// An image in memory: rows of pixels, 3 bytes (RGB) or 1 byte (grey) each.
struct Image {
  int width = 0;
  int height = 0;
  int components = 3;
  std::vector<uint8_t> pixels;

  Image() = default;
  Image(int w, int h, int c) : width(w), height(h), components(c), pixels(size_t(w) * h * c) {}
  uint8_t* Row(int y) { return pixels.data() + size_t(y) * width * components; }
  uint8_t* At(int x, int y) { return Row(y) + size_t(x) * components; }
};

// Encodes image as a baseline JPEG of the given quality. False (and *out
// left holding nothing useful) only if libjpeg fails, which for our own
// images means out of memory.
bool EncodeJpeg(Image& image, int quality, std::vector<uint8_t>* out);

// A small real JPEG made from a picture: the picture scaled down when it is
// a JPEG, else a placeholder image.
std::vector<uint8_t> MakeThumbnail(const std::vector<uint8_t>& picture);

}  // namespace camsim
