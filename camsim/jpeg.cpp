// JPEG coding through libjpeg: encoding an image in memory, and decoding a
// picture at a reduced scale to make its thumbnail.
#include "camsim/jpeg.h"

#include <algorithm>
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
  // The image is kept (a card holds a thumbnail for every picture): the
  // room it was written in goes.
  dest->out->shrink_to_fit();
}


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

}  // namespace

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

namespace {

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

}  // namespace

std::vector<uint8_t> MakeThumbnail(const std::vector<uint8_t>& picture) {
  Image image;
  if (!DecodeScaled(picture, &image)) return PlaceholderThumbnail();
  ShrinkToThumbnail(&image);
  std::vector<uint8_t> jpeg;
  if (!EncodeJpeg(image, kThumbnailQuality, &jpeg)) return PlaceholderThumbnail();
  return jpeg;
}

}  // namespace camsim
