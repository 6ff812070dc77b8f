// The simulated camera's memory card: the sample card, loading a card from a
// directory, and thumbnails of good and bad pictures.
#include "camsim/card.h"
#include "camsim/jpeg.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>

namespace camsim {
namespace {

using Bytes = std::vector<uint8_t>;

// What libjpeg makes of some bytes, decoded in full at full size.
struct Decoded {
  bool ok = false;    // libjpeg read it to the end without a fatal error
  long warnings = 0;  // corrupt or missing data it papered over
  bool progressive = false;
  int width = 0, height = 0, components = 0;
  Bytes pixels;
};

struct TestErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// Fills *d; false on a fatal libjpeg error. *d lives in the caller's frame so
// that nothing it owns is local to the frame the error longjmps back into.
bool DecodeInto(const Bytes& jpeg, Decoded* d) {
  jpeg_decompress_struct cinfo{};
  TestErrorManager err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = [](j_common_ptr c) {
    std::longjmp(reinterpret_cast<TestErrorManager*>(c->err)->jump, 1);
  };
  err.pub.emit_message = [](j_common_ptr c, int level) {
    if (level < 0) ++c->err->num_warnings;
  };
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  d->width = int(cinfo.output_width);
  d->height = int(cinfo.output_height);
  d->components = cinfo.output_components;
  d->progressive = cinfo.progressive_mode;
  d->pixels.resize(size_t(d->width) * d->height * d->components);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = d->pixels.data() + size_t(cinfo.output_scanline) * d->width * d->components;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  d->warnings = err.pub.num_warnings;
  jpeg_destroy_decompress(&cinfo);
  return true;
}

Decoded Decode(const Bytes& jpeg) {
  Decoded d;
  d.ok = DecodeInto(jpeg, &d);
  return d;
}

// A thumbnail is a whole, clean, baseline JPEG no bigger than 160 pixels.
void ExpectSoundThumbnail(const Bytes& thumbnail) {
  Decoded t = Decode(thumbnail);
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.warnings, 0);
  EXPECT_FALSE(t.progressive);
  EXPECT_GE(std::min(t.width, t.height), 8);
  EXPECT_LE(std::max(t.width, t.height), 160);
}

TEST(SampleCard, PicturesAndThumbnailsAreSoundJpegsOfManySizes) {
  const std::vector<CardPicture>& card = SampleCard();
  ASSERT_GE(card.size(), 12u);
  size_t smallest = SIZE_MAX, largest = 0;
  for (size_t i = 0; i < card.size(); ++i) {
    const CardPicture& picture = card[i];
    SCOPED_TRACE(picture.name);
    if (i > 0) {
      EXPECT_LT(card[i - 1].name, picture.name);  // in card order, no repeats
    }
    smallest = std::min(smallest, picture.data.size());
    largest = std::max(largest, picture.data.size());

    Decoded p = Decode(picture.data);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.warnings, 0);
    EXPECT_GE(p.width, 160);
    EXPECT_GE(p.height, 120);
    EXPECT_LE(std::max(p.width, p.height), 4096);

    ExpectSoundThumbnail(picture.thumbnail);
    // The thumbnail shows this picture: same colour model, same shape (to
    // within a thumbnail pixel), and it is what MakeThumbnail makes of it.
    Decoded t = Decode(picture.thumbnail);
    EXPECT_EQ(t.components, p.components);
    EXPECT_LE(std::abs(t.width * p.height - t.height * p.width), std::max(p.width, p.height));
    EXPECT_EQ(MakeThumbnail(picture.data), picture.thumbnail);
  }
  EXPECT_LT(smallest, 16u * 1024);
  EXPECT_GT(largest, 100u * 1024);
  // Made once: later calls hand back the same card.
  EXPECT_EQ(&SampleCard(), &card);
}

class LoadCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/camsim_card_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void Write(const std::string& name, const Bytes& bytes) {
    FILE* f = std::fopen((dir_ + "/" + name).c_str(), "wb");
    ASSERT_NE(f, nullptr) << name << ": " << std::strerror(errno);
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  }
  void MakeDir(const std::string& name) { ASSERT_EQ(mkdir((dir_ + "/" + name).c_str(), 0755), 0); }
  void Link(const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), (dir_ + "/" + name).c_str()), 0);
  }

  std::string dir_;
};

Bytes RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes bytes(n);
  for (uint8_t& b : bytes) b = uint8_t(rng());
  return bytes;
}

TEST_F(LoadCardTest, EveryRegularFileInByteOrderWithItsThumbnail) {
  const CardPicture& first = SampleCard()[0];
  const CardPicture& second = SampleCard()[1];
  const Bytes blob = RandomBytes(3000, 1);
  const Bytes own_thumbnail = {'n', 'o', 't', ' ', 'a', ' ', 'J', 'P', 'E', 'G'};

  Write("b.jpg", second.data);
  Write("a.jpg", blob);
  Write("B.jpg", first.data);  // upper case sorts first in byte order
  MakeDir("thumbs");
  Write("thumbs/a.jpg", own_thumbnail);  // used as it is, not checked
  MakeDir("thumbs/b.jpg");               // not a file: b.jpg gets a made one
  MakeDir("sub");
  Write("sub/c.jpg", blob);
  Link("sub", "link-to-dir");
  Link("a.jpg", "link-to-file");
  Link("nowhere", "link-dangling");
  ASSERT_EQ(mkfifo((dir_ + "/pipe").c_str(), 0644), 0);  // must be skipped, not opened
  // A desktop's notes in the folder: hidden, as ls shows them, so no
  // pictures.
  Write(".DS_Store", blob);
  Write(".directory", own_thumbnail);
  Link("a.jpg", ".link-hidden");

  host::Result<std::vector<CardPicture>> loaded = LoadCard(dir_);
  ASSERT_TRUE(loaded) << loaded.Reason();
  std::vector<CardPicture>& card = loaded.Value();

  struct Expected {
    const char* name;
    const Bytes& data;
    const Bytes& thumbnail;
  };
  const Bytes placeholder = MakeThumbnail(blob);
  const Expected expected[] = {
      {"B.jpg", first.data, first.thumbnail},
      {"a.jpg", blob, own_thumbnail},
      {"b.jpg", second.data, second.thumbnail},
      {"link-to-file", blob, placeholder},
  };
  ASSERT_EQ(card.size(), std::size(expected));
  for (size_t i = 0; i < card.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(card[i].name, expected[i].name);
    const host::Result<std::vector<uint8_t>> bytes = PictureBytes(card[i]);
    ASSERT_TRUE(bytes) << bytes.Reason();
    EXPECT_EQ(bytes.Value(), expected[i].data);
    EXPECT_EQ(card[i].size, expected[i].data.size());
    EXPECT_EQ(card[i].thumbnail, expected[i].thumbnail);
  }
}

// A card holds a thumbnail for every picture for as long as it runs: each
// takes its own size and no more, whether it was made from a picture or
// read from thumbs/, so that tens of thousands of small pictures fit.
TEST_F(LoadCardTest, ThumbnailsTakeNoMoreThanTheirSize) {
  Write("a.jpg", SampleCard()[0].data);
  Write("b.jpg", RandomBytes(3000, 3));
  Write("c.jpg", SampleCard()[1].data);
  MakeDir("thumbs");
  Write("thumbs/c.jpg", RandomBytes(40000, 4));
  host::Result<std::vector<CardPicture>> loaded = LoadCard(dir_);
  ASSERT_TRUE(loaded) << loaded.Reason();
  std::vector<CardPicture>& card = loaded.Value();
  ASSERT_EQ(card.size(), 3u);
  for (const CardPicture& picture : card) {
    SCOPED_TRACE(picture.name);
    EXPECT_FALSE(picture.thumbnail.empty());
    EXPECT_EQ(picture.thumbnail.capacity(), picture.thumbnail.size());
    EXPECT_EQ(picture.data.capacity(), 0u) << "the picture stays in its file";
  }
  for (const CardPicture& picture : SampleCard()) EXPECT_EQ(picture.thumbnail.capacity(), picture.thumbnail.size());
}

TEST_F(LoadCardTest, EmptyDirectoryIsAnEmptyCard) {
  // A thumbnail with no picture is no picture either.
  MakeDir("thumbs");
  Write("thumbs/P0000001.JPG", {1, 2, 3});
  const host::Result<std::vector<CardPicture>> card = LoadCard(dir_);
  ASSERT_TRUE(card) << card.Reason();
  EXPECT_TRUE(card->empty());
}

// A picture dated after 2038 is a picture like any other.
TEST_F(LoadCardTest, APictureDatedAfter2038Loads) {
  Write("P0000001.JPG", RandomBytes(3000, 7));
  const struct timespec when[2] = {{2222222222, 0}, {2222222222, 0}};  // 2040
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/P0000001.JPG").c_str(), when, 0), 0) << std::strerror(errno);
  host::Result<std::vector<CardPicture>> loaded = LoadCard(dir_);
  ASSERT_TRUE(loaded) << loaded.Reason();
  std::vector<CardPicture>& card = loaded.Value();
  ASSERT_EQ(card.size(), 1u);
  EXPECT_EQ(card[0].size, 3000u);
}

// A rewrite within the tick of the file system's clock leaves the file's
// times as they were; its bytes still tell. Here the digest taken at load
// is what a different content would give.
TEST_F(LoadCardTest, PictureWithOtherBytesUnderTheSameTimesIsRefused) {
  Write("a.jpg", RandomBytes(40000, 2));
  host::Result<std::vector<CardPicture>> loaded = LoadCard(dir_);
  ASSERT_TRUE(loaded) << loaded.Reason();
  std::vector<CardPicture>& card = loaded.Value();
  ASSERT_EQ(card.size(), 1u);
  const host::Result<int> fd = OpenPictureFile(card[0]);
  EXPECT_TRUE(fd) << fd.Reason();
  if (fd) close(fd.Value());

  card[0].digest ^= 1;
  const host::Result<int> other = OpenPictureFile(card[0]);
  EXPECT_FALSE(other);
  EXPECT_EQ(other.Reason(), dir_ + "/a.jpg holds other bytes than when the card was loaded");
  const host::Result<std::vector<uint8_t>> bytes = PictureBytes(card[0]);
  EXPECT_FALSE(bytes);
  EXPECT_EQ(bytes.Reason(), other.Reason());
}

// The digest is taken over a whole picture at load and continued over the
// pieces a picture's file is read back in when it is sent: both must agree
// whatever the size, and a change the rereading meets must show, in the
// high byte of a word as much as in the low ones, and in two words at once.
TEST(DigestTest, PiecesAgreeWithTheWholeAndEveryChangeShows) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{16383}, size_t{16384},
                      size_t{16385}, size_t{40001}}) {
    SCOPED_TRACE(size);
    const Bytes bytes = RandomBytes(size, static_cast<unsigned>(size));
    const uint64_t whole = Digest(kDigestStart, bytes.data(), bytes.size());
    uint64_t pieces = kDigestStart;
    for (size_t at = 0; at < size; at += 16384) pieces = Digest(pieces, bytes.data() + at, std::min<size_t>(16384, size - at));
    EXPECT_EQ(pieces, whole);
    if (size < 16) continue;
    // Offsets 7 and 15 are the top bytes of the first two words.
    const std::vector<std::vector<size_t>> changes = {{0}, {7}, {size - 1}, {7, 15}, {size / 2}};
    for (const std::vector<size_t>& change : changes) {
      Bytes other = bytes;
      for (size_t at : change) other[at] ^= 0x80;
      EXPECT_NE(Digest(kDigestStart, other.data(), other.size()), whole) << "changed at " << change[0];
    }
  }
}

TEST_F(LoadCardTest, ErrorsNameThePathAndTheReason) {
  Write("file", {1, 2, 3});
  struct Case {
    std::string dir;
    std::string names;  // what the message must mention
    int error;          // and why, kept apart and in words
  };
  std::vector<Case> cases = {
      {dir_ + "/missing", dir_ + "/missing", ENOENT},
      {dir_ + "/file", dir_ + "/file", ENOTDIR},
  };
  // A picture that opens but cannot be read: this process's own memory file
  // fails at offset 0 with EIO, even for root, whom permissions do not stop.
  if (access("/proc/self/mem", R_OK) == 0) {
    MakeDir("card");
    Link("/proc/self/mem", "card/P0000001.JPG");
    cases.push_back({dir_ + "/card", dir_ + "/card/P0000001.JPG", EIO});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const host::Result<std::vector<CardPicture>> card = LoadCard(c.dir);
    ASSERT_FALSE(card);
    EXPECT_NE(card.Reason().find(c.names), std::string::npos) << card.Reason();
    EXPECT_NE(card.Reason().find(std::strerror(c.error)), std::string::npos) << card.Reason();
    EXPECT_EQ(card.Error(), c.error);
  }
}

// Encodes a w x h image of one CMYK colour, its bytes inverted as CMYK JPEGs
// nearly always are, to check such pictures get thumbnails in the right
// colours.
Bytes CmykJpeg(int w, int h, const uint8_t (&cmyk)[4]) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = JDIMENSION(w);
  cinfo.image_height = JDIMENSION(h);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, JCS_YCCK);
  jpeg_start_compress(&cinfo, TRUE);
  Bytes row(size_t(w) * 4);
  for (int x = 0; x < w; ++x) std::copy(cmyk, cmyk + 4, row.begin() + x * 4);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes jpeg(buffer, buffer + size);
  free(buffer);
  return jpeg;
}

constexpr uint8_t kStartOfFrame[] = {0xFF, 0xC0};  // baseline

TEST(MakeThumbnail, AnyInputGivesASoundThumbnail) {
  const Bytes picture = SampleCard()[4].data;  // a large one
  const Bytes placeholder = MakeThumbnail({});

  Bytes truncated_header(picture.begin(), picture.begin() + 300);
  Bytes truncated_half(picture.begin(), picture.begin() + long(picture.size() / 2));
  // A third of the compressed data replaced by noise, with no 0xFF in it so
  // that it reads as damaged picture data rather than stray markers.
  Bytes scrambled = picture;
  Bytes noise = RandomBytes(scrambled.size() / 3, 2);
  for (size_t i = 0; i < noise.size(); ++i) scrambled[scrambled.size() / 3 + i] = noise[i] & 0xFE;
  // A header claiming 65000 x 65000 pixels must not be taken at its word.
  Bytes huge = picture;
  auto sof =
      std::search(huge.begin(), huge.end(), std::begin(kStartOfFrame), std::end(kStartOfFrame));
  ASSERT_NE(sof, huge.end());
  // After the marker: length (2 bytes), precision (1), height (2), width (2).
  sof[5] = sof[7] = 0xFD;
  sof[6] = sof[8] = 0xE8;
  Bytes soi_then_noise = RandomBytes(2000, 3);
  soi_then_noise[0] = 0xFF;
  soi_then_noise[1] = 0xD8;

  struct Case {
    const char* what;
    Bytes bytes;
    bool placeholder;  // nothing to show: the placeholder; else the picture
  };
  const Case cases[] = {
      {"empty", {}, true},
      {"random bytes", RandomBytes(4096, 4), true},
      {"start-of-image marker then noise", soi_then_noise, true},
      {"cut inside the header", truncated_header, true},
      {"huge dimensions", huge, true},
      {"cut half way", truncated_half, false},
      {"corrupt data", scrambled, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes thumbnail = MakeThumbnail(c.bytes);
    ExpectSoundThumbnail(thumbnail);
    if (c.placeholder) {
      EXPECT_EQ(thumbnail, placeholder);
    } else {
      EXPECT_NE(thumbnail, placeholder);
    }
  }
}

TEST(MakeThumbnail, CmykPictureComesOutAsRgb) {
  // Inverted CMYK: no cyan, full magenta and yellow, no black: red.
  const uint8_t red[4] = {255, 0, 0, 255};
  Bytes thumbnail = MakeThumbnail(CmykJpeg(320, 240, red));
  ExpectSoundThumbnail(thumbnail);
  Decoded t = Decode(thumbnail);
  ASSERT_EQ(t.components, 3);
  EXPECT_EQ(t.width, 160);
  const uint8_t* middle = &t.pixels[(size_t(t.height / 2) * t.width + t.width / 2) * 3];
  EXPECT_GT(middle[0], 200);
  EXPECT_LT(middle[1], 60);
  EXPECT_LT(middle[2], 60);
}

}  // namespace
}  // namespace camsim
