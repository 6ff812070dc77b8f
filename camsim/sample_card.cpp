// The bundled sample card: pictures drawn and encoded by the camera itself,
// the same bytes on every run and every machine.
#include "camsim/card.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "camsim/jpeg.h"

namespace camsim {
namespace {

// Every picture is drawn from fixed seeds with integer
// arithmetic (floating point only around a few square roots, which IEEE
// arithmetic rounds the same everywhere), so the pixels, and with them
// libjpeg's output, are the same on every run and machine.

// A 32-bit hash of a lattice point: xor-shift and multiply rounds that spread
// every input bit over the whole result.
uint32_t Hash(int32_t x, int32_t y, uint32_t seed) {
  uint32_t h = seed ^ (uint32_t(x) * 0x9E3779B1u) ^ (uint32_t(y) * 0x85EBCA77u);
  h ^= h >> 16;
  h *= 0x7FEB352Du;
  h ^= h >> 15;
  h *= 0x846CA68Bu;
  h ^= h >> 16;
  return h;
}

// Fractal value noise in 0..255 at every pixel of a width x height image.
// Pixel (x, y) samples a noise canvas `span` units wide at (x, y) * span /
// width, so a scene looks the same at every resolution. The noise is octaves
// of random values on lattices of `cell` units (a power of two) down to 2,
// each at half the weight of the one before, blended with a smoothstep so
// there are no seams; octaves finer than a pixel would only alias and are
// left out.
//
// Drawing pictures is most of the sample card's cost, so the field is made
// row by row, hashing each lattice value once per run of pixels in its cell,
// and each canvas point only once however many pixels share it.
class NoiseField {
 public:
  NoiseField(int width, int height, int span, int cell, uint32_t seed)
      : width_(width), values_(size_t(width) * height) {
    // The distinct canvas columns, in order, and which one each pixel uses.
    std::vector<int> columns, column_of(static_cast<size_t>(width));
    for (int x = 0; x < width; ++x) {
      int nx = x * span / width;
      if (columns.empty() || columns.back() != nx) columns.push_back(nx);
      column_of[size_t(x)] = int(columns.size()) - 1;
    }
    int top_shift = 0;
    while ((2 << top_shift) <= cell) ++top_shift;  // cell = 1 << top_shift
    int octaves = 0, total_weight = 0;
    for (int shift = top_shift; shift >= 1 && (1 << shift) * width >= span; --shift) {
      total_weight += 256 >> octaves++;
    }

    std::vector<int> line(columns.size());
    int previous_ny = -1;
    for (int y = 0; y < height; ++y) {
      uint8_t* out = &values_[size_t(y) * width];
      int ny = y * span / width;
      if (ny == previous_ny) {
        std::memcpy(out, out - width, size_t(width));
        continue;
      }
      previous_ny = ny;
      std::fill(line.begin(), line.end(), 0);
      for (int octave = 0; octave < octaves; ++octave) {
        int shift = top_shift - octave, mask = (1 << shift) - 1, weight = 256 >> octave;
        uint32_t octave_seed = seed + uint32_t(octave);
        int cy = ny >> shift, sy = Smooth(ny & mask, shift);
        int cached = -1, v00 = 0, v10 = 0, v01 = 0, v11 = 0;
        for (size_t i = 0; i < columns.size(); ++i) {
          int nx = columns[i], cx = nx >> shift;
          if (cx != cached) {
            cached = cx;
            v00 = int(Hash(cx, cy, octave_seed) & 255);
            v10 = int(Hash(cx + 1, cy, octave_seed) & 255);
            v01 = int(Hash(cx, cy + 1, octave_seed) & 255);
            v11 = int(Hash(cx + 1, cy + 1, octave_seed) & 255);
          }
          int sx = Smooth(nx & mask, shift);
          int top = v00 * (256 - sx) + v10 * sx;
          int bottom = v01 * (256 - sx) + v11 * sx;
          line[i] += ((top * (256 - sy) + bottom * sy) >> 16) * weight;
        }
      }
      for (int x = 0; x < width; ++x) {
        out[x] = uint8_t(total_weight ? line[size_t(column_of[size_t(x)])] / total_weight : 128);
      }
    }
  }

  int At(int x, int y) const { return values_[size_t(y) * width_ + x]; }

 private:
  // smoothstep(t) = 3t^2 - 2t^3 in 0..256, for t = f / 2^shift.
  static int Smooth(int f, int shift) {
    int t = (f << 8) >> shift;
    return t * t * (768 - 2 * t) >> 16;
  }

  int width_;
  std::vector<uint8_t> values_;
};

uint8_t Clamp(int v) { return uint8_t(std::clamp(v, 0, 255)); }

void Put(Image& image, int x, int y, int r, int g, int b) {
  uint8_t* p = image.At(x, y);
  p[0] = Clamp(r);
  p[1] = Clamp(g);
  p[2] = Clamp(b);
}

// Mixes a colour into a pixel, alpha in 0..256.
void Blend(Image& image, int x, int y, int r, int g, int b, int alpha) {
  uint8_t* p = image.At(x, y);
  p[0] = Clamp(p[0] + (r - p[0]) * alpha / 256);
  p[1] = Clamp(p[1] + (g - p[1]) * alpha / 256);
  p[2] = Clamp(p[2] + (b - p[2]) * alpha / 256);
}

// A disc with a one-pixel soft edge.
void Disc(Image& image, int cx, int cy, int radius, int r, int g, int b) {
  for (int y = std::max(0, cy - radius - 1); y < std::min(image.height, cy + radius + 2); ++y) {
    for (int x = std::max(0, cx - radius - 1); x < std::min(image.width, cx + radius + 2); ++x) {
      double d = std::sqrt(double((x - cx) * (x - cx) + (y - cy) * (y - cy)));
      int alpha = std::clamp(int((radius + 0.5 - d) * 256), 0, 256);
      if (alpha > 0) Blend(image, x, y, r, g, b, alpha);
    }
  }
}

// Film grain: every pixel brightened or darkened by up to `amount`, and each
// channel nudged a little on its own, all from the seed.
void Grain(Image& image, int amount, uint32_t seed) {
  if (amount == 0) return;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      uint32_t h = Hash(x, y, seed);
      uint8_t* p = image.At(x, y);
      int n = int(((h & 0xFFFF) * unsigned(2 * amount + 1)) >> 16) - amount;
      for (int i = 0; i < 3; ++i) p[i] = Clamp(p[i] + n + int((h >> (8 * i + 8)) & 3) - 1);
    }
  }
}

// Mountains under a cloudy sky with a sun, over a meadow.
void DrawLandscape(Image& image, uint32_t seed) {
  int w = image.width, h = image.height;
  int horizon = h * 3 / 5;
  NoiseField clouds(w, h, 640, 128, seed);
  NoiseField texture(w, h, 640, 16, seed + 7);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (y < horizon) {
        // Deep blue at the top to a pale haze at the horizon, with clouds.
        int t = y * 256 / horizon;
        int r = 40 + t * 150 / 256, g = 90 + t * 130 / 256, b = 200 + t * 40 / 256;
        int cloud = clouds.At(x, y) - 130;
        if (cloud > 0) {
          int a = std::min(256, cloud * 8);
          r += (245 - r) * a / 256;
          g += (245 - g) * a / 256;
          b += (250 - b) * a / 256;
        }
        Put(image, x, y, r, g, b);
      } else {
        // Meadow: greens with fine grass texture, darker towards the viewer.
        int grass = texture.At(x, y);
        int t = (y - horizon) * 256 / (h - horizon);
        Put(image, x, y, 50 + grass / 4 - t / 8, 110 + grass / 3 - t / 6, 30 + grass / 8);
      }
    }
  }
  Disc(image, w * 3 / 4, h / 6, std::max(3, w / 16), 255, 240, 170);
  // Two ranges of mountains: a far bluish one and a nearer brown one whose
  // peaks reach above a ragged snow line.
  int snow_line = horizon - h / 8;
  for (int range = 0; range < 2; ++range) {
    NoiseField ridges(w, 1, 640, 256, seed + 20 + range);
    for (int x = 0; x < w; ++x) {
      int ridge = ridges.At(x, 0);
      int top = horizon - (h / 3) * ridge / 256 + range * h / 10;
      for (int y = std::max(0, top); y < horizon + range * h / 20; ++y) {
        if (range == 0) {
          int rock = clouds.At(x, y);  // the far range only needs a gentle shading
          Put(image, x, y, 90 + rock / 6, 100 + rock / 6, 140 + rock / 6);
        } else {
          int rock = texture.At(x, y);
          if (y < snow_line + (rock - 128) * h / 1024) {
            Put(image, x, y, 235, 235, 240);
          } else {
            Put(image, x, y, 100 + rock / 3, 80 + rock / 4, 60 + rock / 5);
          }
        }
      }
    }
  }
}

// A brick wall: staggered courses of bricks of slightly different colours,
// each with a rough surface, set in pale mortar.
void DrawBricks(Image& image, uint32_t seed) {
  int w = image.width, h = image.height;
  int brick_w = std::max(8, w / 10), brick_h = std::max(4, brick_w * 2 / 5);
  int mortar = std::max(1, brick_h / 8);
  NoiseField surface(w, h, 640, 8, seed);
  for (int y = 0; y < h; ++y) {
    int course = y / brick_h;
    int shift = (course % 2) * brick_w / 2;
    for (int x = 0; x < w; ++x) {
      int column = (x + shift) / brick_w;
      bool joint = y % brick_h < mortar || (x + shift) % brick_w < mortar;
      int rough = surface.At(x, y);
      if (joint) {
        Put(image, x, y, 180 + rough / 8, 175 + rough / 8, 165 + rough / 8);
      } else {
        uint32_t tone = Hash(column, course, seed + 1);
        int r = 140 + int(tone % 60), g = 50 + int((tone >> 8) % 30),
            b = 35 + int((tone >> 16) % 20);
        int shade = rough / 4 - 32;
        Put(image, x, y, r + shade, g + shade, b + shade);
      }
    }
  }
}

// A test chart: colour bars, a grey ramp, a hue ramp and a row of wedges of
// ever finer black and white lines.
void DrawChart(Image& image, uint32_t seed) {
  static const uint8_t kBars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235},
                                      {16, 235, 16},   {235, 16, 235}, {235, 16, 16},
                                      {16, 16, 235},   {16, 16, 16}};
  int w = image.width, h = image.height;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (y < h / 3) {
        const uint8_t* c = kBars[x * 8 / w];
        Put(image, x, y, c[0], c[1], c[2]);
      } else if (y < h / 2) {
        int v = x * 255 / (w - 1);
        Put(image, x, y, v, v, v);
      } else if (y < h * 2 / 3) {
        // Hue ramp through red, yellow, green, cyan, blue, magenta.
        int t = x * 1536 / w, seg = t / 256, f = t % 256;
        int rgb[6][3] = {{255, f, 0},       {255 - f, 255, 0}, {0, 255, f},
                         {0, 255 - f, 255}, {f, 0, 255},       {255, 0, 255 - f}};
        Put(image, x, y, rgb[seg][0], rgb[seg][1], rgb[seg][2]);
      } else {
        // Wedges: line period 2 to 16 pixels, widest on the left.
        int wedge = x * 8 / w;
        int period = 16 - wedge * 2;
        bool dark = (x + y) % period < period / 2;
        int v = dark ? 20 : 230;
        Put(image, x, y, v, v, v);
      }
    }
  }
  // Registration circles in the corners of the wedge row.
  int r = std::max(3, h / 16);
  Disc(image, r + 2, h - r - 2, r, 200, 40, 40);
  Disc(image, w - r - 3, h - r - 2, r, 40, 40, 200);
  Grain(image, 3, seed);
}

// Concentric coloured rings around an off-centre point, fading outwards.
void DrawRings(Image& image, uint32_t seed) {
  int w = image.width, h = image.height;
  int cx = w * 2 / 5, cy = h / 2;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int d = int(std::sqrt(double((x - cx) * (x - cx) + (y - cy) * (y - cy))) * 640 / w);
      int ring = d / 24, f = d % 24;
      uint32_t c = Hash(ring, 0, seed);
      int edge = f < 2 || f > 21 ? 60 : 0;  // dark lines between rings
      int fade = std::min(120, d / 4);
      Put(image, x, y, int(c & 255) - edge - fade / 2 + 40,
          int((c >> 8) & 255) - edge - fade / 2 + 40, int((c >> 16) & 255) - edge + fade / 3);
    }
  }
}

// Marble: fractal noise bent into veins and coloured with a warm palette.
void DrawMarble(Image& image, uint32_t seed) {
  int w = image.width, h = image.height;
  NoiseField noise(w, h, 640, 128, seed);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int n = noise.At(x, y);
      // A triangle wave of (x + y + noise) makes the veins.
      int t = (x * 640 / w + y * 320 / w + n * 3) % 256;
      int vein = t < 128 ? t : 255 - t;  // 0..127
      int r = 120 + vein, g = 100 + vein * 9 / 10, b = 80 + vein * 7 / 10;
      if (vein < 12) {
        r -= 60;
        g -= 50;
        b -= 30;
      }
      Put(image, x, y, r, g, b);
    }
  }
}

// A chequered floor with a few solid shapes standing on it.
void DrawShapes(Image& image, uint32_t seed) {
  int w = image.width, h = image.height;
  int square = std::max(4, w / 12);
  NoiseField noise(w, h, 640, 16, seed);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      bool light = ((x / square) + (y / square)) % 2 == 0;
      int n = noise.At(x, y) / 8;
      int v = (light ? 200 : 70) + n;
      Put(image, x, y, v, v - 5, v - 10);
    }
  }
  for (int i = 0; i < 6; ++i) {
    uint32_t s = Hash(i, 1, seed);
    int cx = int(s % unsigned(w)), cy = int((s >> 12) % unsigned(h));
    int radius = w / 20 + int((s >> 24) % unsigned(w / 10 + 1));
    int r = 60 + int(Hash(i, 2, seed) % 190), g = 60 + int(Hash(i, 3, seed) % 190),
        b = 60 + int(Hash(i, 4, seed) % 190);
    if (i % 2 == 0) {
      Disc(image, cx, cy, radius, r, g, b);
    } else {
      // A triangle with its apex up.
      for (int y = std::max(0, cy - radius); y < std::min(h, cy + radius); ++y) {
        int half = (y - (cy - radius)) / 2;
        for (int x = std::max(0, cx - half); x < std::min(w, cx + half); ++x)
          Put(image, x, y, r, g, b);
      }
    }
  }
}

// Turns an RGB image grey, the way a black-and-white mode would.
Image ToGrey(Image& colour) {
  Image grey(colour.width, colour.height, 1);
  for (int y = 0; y < colour.height; ++y) {
    for (int x = 0; x < colour.width; ++x) {
      const uint8_t* p = colour.At(x, y);
      grey.At(x, y)[0] = uint8_t((77 * p[0] + 150 * p[1] + 29 * p[2] + 128) / 256);
    }
  }
  return grey;
}

enum class Scene { kLandscape, kBricks, kChart, kRings, kMarble, kShapes };

struct SampleShot {
  int width, height, quality;
  Scene scene;
  int grain;  // film grain amount: the main knob on the file size
  bool grey;  // a black-and-white picture
};

// Sizes from a small 160x120 to a 1600x1200 that is too big even for
// libjpeg's 1/8 scale to make a thumbnail of.
constexpr SampleShot kSampleShots[] = {
    {160, 120, 75, Scene::kLandscape, 2, false},  {320, 240, 80, Scene::kBricks, 3, false},
    {640, 480, 85, Scene::kLandscape, 3, false},  {640, 480, 75, Scene::kChart, 0, false},
    {1024, 768, 90, Scene::kLandscape, 4, false}, {320, 240, 70, Scene::kRings, 2, false},
    {800, 600, 85, Scene::kMarble, 3, false},     {480, 640, 80, Scene::kShapes, 2, false},
    {1024, 768, 88, Scene::kBricks, 4, false},    {640, 480, 80, Scene::kLandscape, 3, true},
    {1280, 960, 75, Scene::kChart, 0, false},     {240, 180, 60, Scene::kShapes, 1, false},
    {1600, 1200, 75, Scene::kMarble, 2, false},   {800, 600, 88, Scene::kRings, 3, false},
};

CardPicture MakeSamplePicture(const SampleShot& shot, int index) {
  uint32_t seed = 0x5EED0000u + uint32_t(index) * 101u;
  Image image(shot.width, shot.height, 3);
  switch (shot.scene) {
    case Scene::kLandscape: DrawLandscape(image, seed); break;
    case Scene::kBricks: DrawBricks(image, seed); break;
    case Scene::kChart: DrawChart(image, seed); break;
    case Scene::kRings: DrawRings(image, seed); break;
    case Scene::kMarble: DrawMarble(image, seed); break;
    case Scene::kShapes: DrawShapes(image, seed); break;
  }
  Grain(image, shot.grain, seed + 99);
  if (shot.grey) image = ToGrey(image);

  CardPicture picture;
  char name[24];
  std::snprintf(name, sizeof name, "P%07d.JPG", index + 1);
  picture.name = name;
  // Our own images always encode; should memory run out the picture is
  // simply empty, which the camera sends like any other file.
  if (!EncodeJpeg(image, shot.quality, &picture.data)) picture.data.clear();
  picture.thumbnail = MakeThumbnail(picture.data);
  picture.size = static_cast<uint32_t>(picture.data.size());
  return picture;
}

}  // namespace

const std::vector<CardPicture>& SampleCard() {
  static const std::vector<CardPicture> card = [] {
    std::vector<CardPicture> pictures;
    int index = 0;
    for (const SampleShot& shot : kSampleShots)
      pictures.push_back(MakeSamplePicture(shot, index++));
    return pictures;
  }();
  return card;
}

}  // namespace camsim
