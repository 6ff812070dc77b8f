// The simulated camera's memory card: a directory of pictures, or the sample
// card the program draws and encodes itself, plus the thumbnails the camera
// hands out for each picture.
#include "camsim/card.h"

#include <dirent.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <jpeglib.h>

namespace camsim {
namespace {

// ---------------------------------------------------------------------------
// libjpeg plumbing.
//
// libjpeg reports fatal errors through error_exit, which must not return. Ours
// longjmps back to the function that started the job. The frames it skips are
// libjpeg's own and ours that own nothing (everything with a destructor lives
// in the frame that called setjmp, or in libjpeg's pools), so no destructor is
// bypassed. Warnings about a truncated or damaged file are not printed: such a
// picture still gets a thumbnail of whatever decodes, and the simulator's
// output stays clean.

struct ErrorManager {
  jpeg_error_mgr pub;  // first, so libjpeg's pointer to it is a pointer to us
  std::jmp_buf jump;
};

void ErrorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

void EmitMessage(j_common_ptr, int) {}
void OutputMessage(j_common_ptr) {}

jpeg_error_mgr* InitErrorManager(ErrorManager* err) {
  jpeg_std_error(&err->pub);
  err->pub.error_exit = ErrorExit;
  err->pub.emit_message = EmitMessage;
  err->pub.output_message = OutputMessage;
  return &err->pub;
}

// A destination manager that writes the compressed stream into a vector,
// growing it as libjpeg fills it, and trims it to the real size at the end.
struct VectorDestination {
  jpeg_destination_mgr pub;  // first, for the same reason as above
  std::vector<uint8_t>* out;
};

void InitDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
  dest->out->resize(16384);
  dest->pub.next_output_byte = dest->out->data();
  dest->pub.free_in_buffer = dest->out->size();
}

boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
  // libjpeg calls this only when the whole buffer is full.
  auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
  size_t used = dest->out->size();
  dest->out->resize(used * 2);
  dest->pub.next_output_byte = dest->out->data() + used;
  dest->pub.free_in_buffer = dest->out->size() - used;
  return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
  dest->out->resize(dest->out->size() - dest->pub.free_in_buffer);
}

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

// The compressor with everything it needs, all in one object made before the
// setjmp, so the error path finds it intact.
struct Compressor {
  jpeg_compress_struct cinfo;
  ErrorManager err;
  VectorDestination dest;
};

void CompressBody(Compressor* c, Image& image, int quality) {
  jpeg_create_compress(&c->cinfo);
  c->dest.pub.init_destination = InitDestination;
  c->dest.pub.empty_output_buffer = EmptyOutputBuffer;
  c->dest.pub.term_destination = TermDestination;
  c->cinfo.dest = &c->dest.pub;

  c->cinfo.image_width = JDIMENSION(image.width);
  c->cinfo.image_height = JDIMENSION(image.height);
  c->cinfo.input_components = image.components;
  c->cinfo.in_color_space = image.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c->cinfo);
  jpeg_set_quality(&c->cinfo, quality, TRUE);
  // The accurate integer DCT and the standard Huffman tables: a plain
  // baseline file, and the same bytes whichever SIMD path the library takes.
  c->cinfo.dct_method = JDCT_ISLOW;
  c->cinfo.optimize_coding = FALSE;

  jpeg_start_compress(&c->cinfo, TRUE);
  while (c->cinfo.next_scanline < c->cinfo.image_height) {
    JSAMPROW row = image.Row(int(c->cinfo.next_scanline));
    jpeg_write_scanlines(&c->cinfo, &row, 1);
  }
  jpeg_finish_compress(&c->cinfo);
  jpeg_destroy_compress(&c->cinfo);
}

// Encodes image as a baseline JPEG of the given quality. False (and *out
// left holding nothing useful) only if libjpeg fails, which for our own
// images means out of memory.
bool EncodeJpeg(Image& image, int quality, std::vector<uint8_t>* out) {
  Compressor c{};
  c.cinfo.err = InitErrorManager(&c.err);
  c.dest.out = out;
  if (setjmp(c.err.jump)) {
    jpeg_destroy_compress(&c.cinfo);
    return false;
  }
  CompressBody(&c, image, quality);
  return true;
}

// ---------------------------------------------------------------------------
// Thumbnails.

constexpr int kThumbnailSize = 160;  // longest side of a thumbnail, at most
constexpr int kThumbnailQuality = 75;
// Pictures claiming more pixels than this are not decoded: a corrupt header
// must not make the simulator allocate gigabytes.
constexpr uint64_t kMaxPicturePixels = uint64_t(1) << 26;

struct Decompressor {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
};

// Decodes jpeg into *image at the largest of libjpeg's scales n/8 that keeps
// the longest side within kThumbnailSize (1/8 if none does). Grey pictures
// stay grey; everything else comes out as RGB.
bool DecodeBody(Decompressor* d, const std::vector<uint8_t>& jpeg, Image* image) {
  jpeg_create_decompress(&d->cinfo);
  jpeg_mem_src(&d->cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&d->cinfo, TRUE);

  jpeg_decompress_struct& cinfo = d->cinfo;
  uint64_t pixels = uint64_t(cinfo.image_width) * cinfo.image_height;
  if (pixels == 0 || pixels > kMaxPicturePixels) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  unsigned longest = std::max(cinfo.image_width, cinfo.image_height);
  unsigned num = 1;
  while (num < 8 && (longest * (num + 1) + 7) / 8 <= unsigned(kThumbnailSize)) ++num;
  cinfo.scale_num = num;
  cinfo.scale_denom = 8;
  cinfo.dct_method = JDCT_ISLOW;

  bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  if (cinfo.num_components == 1) {
    cinfo.out_color_space = JCS_GRAYSCALE;
  } else if (cmyk) {
    cinfo.out_color_space = JCS_CMYK;  // libjpeg does not turn CMYK into RGB
  } else {
    cinfo.out_color_space = JCS_RGB;
  }
  jpeg_start_decompress(&cinfo);

  int out_components = cinfo.output_components;
  if (out_components != 1 && out_components != 3 && out_components != 4) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  *image = Image(int(cinfo.output_width), int(cinfo.output_height), out_components == 1 ? 1 : 3);
  // The scanline buffer comes from libjpeg's pool, which jpeg_destroy frees:
  // this frame may be skipped by the error longjmp, so it must own nothing.
  size_t row_bytes = size_t(cinfo.output_width) * out_components;
  JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                              JDIMENSION(row_bytes), 1);
  while (cinfo.output_scanline < cinfo.output_height) {
    uint8_t* dst = image->Row(int(cinfo.output_scanline));
    jpeg_read_scanlines(&cinfo, row, 1);
    if (out_components == 4) {
      // CMYK JPEGs are nearly always written inverted:
      // each byte is 255 minus the ink, so R = C * K / 255 and so on.
      for (JDIMENSION x = 0; x < cinfo.output_width; ++x) {
        const uint8_t* p = row[0] + x * 4;
        for (int i = 0; i < 3; ++i) dst[x * 3 + i] = uint8_t(p[i] * p[3] / 255);
      }
    } else {
      std::memcpy(dst, row[0], row_bytes);
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

bool DecodeScaled(const std::vector<uint8_t>& jpeg, Image* image) {
  Decompressor d{};
  d.cinfo.err = InitErrorManager(&d.err);
  if (setjmp(d.err.jump)) {
    jpeg_destroy_decompress(&d.cinfo);
    return false;
  }
  return DecodeBody(&d, jpeg, image);
}

// Shrinks image so its longest side is kThumbnailSize, each new pixel the
// average of the block of old pixels it covers. Only pictures wider than
// eight thumbnails need this; libjpeg's own scaling does the rest.
void ShrinkToThumbnail(Image* image) {
  int sw = image->width, sh = image->height;
  int longest = std::max(sw, sh);
  if (longest <= kThumbnailSize) return;
  int c = image->components;
  Image small(std::max(1, sw * kThumbnailSize / longest),
              std::max(1, sh * kThumbnailSize / longest), c);
  for (int y = 0; y < small.height; ++y) {
    int y0 = y * sh / small.height, y1 = std::max(y0 + 1, (y + 1) * sh / small.height);
    for (int x = 0; x < small.width; ++x) {
      int x0 = x * sw / small.width, x1 = std::max(x0 + 1, (x + 1) * sw / small.width);
      unsigned count = unsigned((x1 - x0) * (y1 - y0));
      for (int i = 0; i < c; ++i) {
        unsigned sum = 0;
        for (int sy = y0; sy < y1; ++sy) {
          for (int sx = x0; sx < x1; ++sx) sum += image->At(sx, sy)[i];
        }
        small.At(x, y)[i] = uint8_t((sum + count / 2) / count);
      }
    }
  }
  *image = std::move(small);
}

// What a thumbnail shows when the picture is not a JPEG we can decode: a grey
// 80x60 card with a dark frame and a cross through it.
const std::vector<uint8_t>& PlaceholderThumbnail() {
  static const std::vector<uint8_t> placeholder = [] {
    Image image(80, 60, 3);
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) {
        bool frame = x < 3 || y < 3 || x >= image.width - 3 || y >= image.height - 3;
        // The two diagonals, about two pixels thick: |x/w - y/h| small.
        int d1 = std::abs(x * image.height - y * image.width);
        int d2 = std::abs(x * image.height - (image.height - 1 - y) * image.width);
        bool cross = std::min(d1, d2) < image.width * 2;
        uint8_t v = frame ? 64 : cross ? 110 : 190;
        uint8_t* p = image.At(x, y);
        p[0] = v;
        p[1] = v;
        p[2] = uint8_t(v + 10);
      }
    }
    std::vector<uint8_t> jpeg;
    if (!EncodeJpeg(image, kThumbnailQuality, &jpeg)) jpeg.clear();
    return jpeg;
  }();
  return placeholder;
}

// ---------------------------------------------------------------------------
// The sample card. Every picture is drawn from fixed seeds with integer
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

// ---------------------------------------------------------------------------
// Loading a card from a directory.

enum class ReadResult { kRead, kNotAFile, kFailed };

int64_t Nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

FileStamp StampOf(const struct stat& st) {
  FileStamp stamp;
  stamp.device = static_cast<uint64_t>(st.st_dev);
  stamp.inode = static_cast<uint64_t>(st.st_ino);
  stamp.size = static_cast<int64_t>(st.st_size);
  stamp.modifiedNs = Nanoseconds(st.st_mtim);
  stamp.changedNs = Nanoseconds(st.st_ctim);
  return stamp;
}

// Whether the open file is still the one the picture was loaded from, as
// it was; the reason in *why when not.
bool SameAsLoaded(const struct stat& st, const CardPicture& picture, std::string* why) {
  const FileStamp now = StampOf(st);
  if (picture.stamp.size != static_cast<int64_t>(picture.size)) {
    *why = picture.path + " changed while the card was loaded";
    return false;
  }
  if (now == picture.stamp) return true;
  if (st.st_nlink == 0) {
    *why = picture.path + " was removed from the card";
  } else if (now.size != picture.stamp.size) {
    *why = picture.path + " changed since the card was loaded: " + std::to_string(picture.stamp.size) +
           " bytes then, " + std::to_string(now.size) + " now";
  } else if (now.device != picture.stamp.device || now.inode != picture.stamp.inode) {
    *why = picture.path + " is another file than when the card was loaded";
  } else {
    *why = picture.path + " was modified since the card was loaded";
  }
  return false;
}

bool StillAsLoaded(int fd, const CardPicture& picture, std::string* why) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *why = picture.path + " cannot be looked at: " + std::strerror(errno);
    return false;
  }
  return SameAsLoaded(st, picture, why);
}

// Reads the file `name` in the directory dirfd whole, following a symbolic
// link to a regular file. Anything that is not a regular file (directories,
// links to them, dangling or looping links, devices, pipes) is kNotAFile and
// is never opened for reading; kFailed leaves the reason in errno.
// *stamp is the file as it was once read.
ReadResult ReadRegularFile(int dirfd, const char* name, std::vector<uint8_t>* data, FileStamp* stamp) {
  struct stat st;
  if (fstatat(dirfd, name, &st, 0) != 0) {
    return errno == ENOENT || errno == ELOOP ? ReadResult::kNotAFile : ReadResult::kFailed;
  }
  if (!S_ISREG(st.st_mode)) return ReadResult::kNotAFile;
  // O_NONBLOCK: should the name turn into a pipe between the stat and the
  // open, opening it must not hang; the fstat below then turns it away.
  int fd = openat(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return ReadResult::kFailed;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int saved = errno;
    close(fd);
    errno = saved;
    return S_ISREG(st.st_mode) ? ReadResult::kFailed : ReadResult::kNotAFile;
  }
  uint8_t buffer[65536];
  try {
    data->clear();
    data->reserve(size_t(st.st_size));
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return ReadResult::kFailed;
      }
      if (n == 0) break;
      data->insert(data->end(), buffer, buffer + n);
    }
  } catch (const std::bad_alloc&) {
    // A picture larger than the memory the camera may have.
    std::vector<uint8_t>().swap(*data);
    close(fd);
    errno = ENOMEM;
    return ReadResult::kFailed;
  }
  // The file as it is once read: what the camera will serve, provided it
  // stays so and is as long as what was read.
  if (fstat(fd, &st) == 0) *stamp = StampOf(st);
  close(fd);
  return ReadResult::kRead;
}

// errno as words. Taken first thing after the failing call, before building
// the message can disturb errno.
std::string Reason(int error_number) { return std::strerror(error_number); }

}  // namespace

bool LoadCard(const std::string& dir, std::vector<CardPicture>* card, std::string* error) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    std::string reason = Reason(errno);
    *error = "cannot open card directory " + dir + ": " + reason;
    return false;
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* entry = readdir(d);
    if (entry == nullptr) break;
    names.emplace_back(entry->d_name);
  }
  if (errno != 0) {
    std::string reason = Reason(errno);
    *error = "cannot read card directory " + dir + ": " + reason;
    closedir(d);
    return false;
  }
  // std::string compares as unsigned bytes: byte order, whatever the locale.
  std::sort(names.begin(), names.end());

  int dirfd_card = dirfd(d);
  // No thumbs directory (nothing of that name, a file, a broken link) just
  // means every thumbnail is made from its picture.
  int dirfd_thumbs = openat(dirfd_card, "thumbs", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd_thumbs < 0 && errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
    std::string reason = Reason(errno);
    *error = "cannot open thumbnail directory " + dir + "/thumbs: " + reason;
    closedir(d);
    return false;
  }

  std::vector<CardPicture> pictures;
  bool ok = true;
  for (const std::string& name : names) {
    CardPicture picture;
    FileStamp thumbStamp;  // the thumbnail is held in memory: its file may change at will
    ReadResult result = ReadRegularFile(dirfd_card, name.c_str(), &picture.data, &picture.stamp);
    if (result == ReadResult::kNotAFile) continue;
    if (result == ReadResult::kFailed) {
      std::string reason = Reason(errno);
      *error = "cannot read " + dir + "/" + name + ": " + reason;
      ok = false;
      break;
    }
    result = dirfd_thumbs < 0 ? ReadResult::kNotAFile
                              : ReadRegularFile(dirfd_thumbs, name.c_str(), &picture.thumbnail, &thumbStamp);
    if (result == ReadResult::kFailed) {
      std::string reason = Reason(errno);
      *error = "cannot read " + dir + "/thumbs/" + name + ": " + reason;
      ok = false;
      break;
    }
    if (result == ReadResult::kNotAFile) {
      try {
        picture.thumbnail = MakeThumbnail(picture.data);
      } catch (const std::bad_alloc&) {
        *error = "cannot make the thumbnail of " + dir + "/" + name + ": " + Reason(ENOMEM);
        ok = false;
        break;
      }
    }
    picture.name = name;
    picture.size = static_cast<uint32_t>(picture.data.size());
    picture.digest = Digest(kDigestStart, picture.data.data(), picture.data.size());
    picture.path = dir + "/" + name;
    std::vector<uint8_t>().swap(picture.data);  // let its memory go
    pictures.push_back(std::move(picture));
  }
  if (dirfd_thumbs >= 0) close(dirfd_thumbs);
  closedir(d);
  if (ok) *card = std::move(pictures);
#ifdef __GLIBC__
  // Each picture was read once to make its thumbnail; give that heap back,
  // since the camera may share its process with the program.
  malloc_trim(0);
#endif
  return ok;
}

uint64_t Digest(uint64_t digest, const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) digest = (digest ^ bytes[i]) * 0x100000001b3ull;
  return digest;
}

bool PictureFileUnchanged(const CardPicture& picture, std::string* why) {
  struct stat st;
  if (stat(picture.path.c_str(), &st) != 0) {
    *why = picture.path + " cannot be looked at: " + std::strerror(errno);
    return false;
  }
  return SameAsLoaded(st, picture, why);
}

int OpenPictureFile(const CardPicture& picture, std::string* why) {
  const int fd = open(picture.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *why = picture.path + " cannot be opened: " + std::strerror(errno);
    return -1;
  }
  uint8_t buffer[16384];
  uint64_t digest = kDigestStart;
  bool ok = StillAsLoaded(fd, picture, why);
  for (size_t offset = 0; ok && offset < picture.size; offset += sizeof buffer) {
    const size_t length = std::min<size_t>(sizeof buffer, picture.size - offset);
    ok = ReadPictureFile(fd, picture, offset, length, buffer, why);
    digest = Digest(digest, buffer, length);
  }
  if (ok && digest != picture.digest) {
    *why = picture.path + " holds other bytes than when the card was loaded";
    ok = false;
  }
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

bool ReadPictureFile(int fd, const CardPicture& picture, size_t offset, size_t length, uint8_t* out,
                     std::string* why) {
  size_t got = 0;
  while (got < length) {
    const ssize_t n = pread(fd, out + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = picture.path + " cannot be read: " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (!StillAsLoaded(fd, picture, why)) return false;
  if (got < length) {
    // Shorter than its stamp says, and yet unchanged: a file system that
    // lost data. Never made up.
    *why = picture.path + " ends at " + std::to_string(offset + got) + " of its " + std::to_string(picture.size) +
           " bytes";
    return false;
  }
  return true;
}

bool PictureBytes(const CardPicture& picture, std::vector<uint8_t>* bytes, std::string* why) {
  if (picture.path.empty()) {
    *bytes = picture.data;
    return true;
  }
  const int fd = OpenPictureFile(picture, why);
  if (fd < 0) return false;
  bytes->resize(picture.size);
  const bool ok = ReadPictureFile(fd, picture, 0, picture.size, bytes->data(), why);
  close(fd);
  if (!ok) bytes->clear();
  return ok;
}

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

std::vector<uint8_t> MakeThumbnail(const std::vector<uint8_t>& picture) {
  Image image;
  if (!DecodeScaled(picture, &image)) return PlaceholderThumbnail();
  ShrinkToThumbnail(&image);
  std::vector<uint8_t> jpeg;
  if (!EncodeJpeg(image, kThumbnailQuality, &jpeg)) return PlaceholderThumbnail();
  return jpeg;
}

}  // namespace camsim
