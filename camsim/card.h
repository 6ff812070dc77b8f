// The simulated camera's memory card: its pictures and their thumbnails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace camsim {

struct CardPicture {
  std::string name;                // file name on the card (for messages and logs)
  std::vector<uint8_t> data;       // the picture, byte for byte, when it is held in memory
  std::vector<uint8_t> thumbnail;  // its thumbnail, byte for byte
  // A picture of a card folder stays in its file until it is sent, so that
  // a large card costs no more memory than its largest picture.
  std::string path;                // its file; empty when data holds it
  uint32_t size = 0;               // its size in bytes
};

// length bytes of a picture from offset: from data, or read from its file
// when asked, at the size it had when the card was loaded (what the file no
// longer holds comes as zeros).
std::vector<uint8_t> PictureSlice(const CardPicture& picture, size_t offset, size_t length);
// The whole picture.
inline std::vector<uint8_t> PictureBytes(const CardPicture& picture) {
  return PictureSlice(picture, 0, picture.size);
}

// Every regular file of dir, in name order, is one picture. The thumbnail of
// a picture is dir/thumbs/NAME when that file exists, else one made from the
// picture. False with a message in *error when dir cannot be read.
bool LoadCard(const std::string& dir, std::vector<CardPicture>* card, std::string* error);

// The bundled sample card: real JPEG pictures the project makes itself,
// the same bytes on every call and every machine.
const std::vector<CardPicture>& SampleCard();

// A small real JPEG made from a picture: the picture scaled down when it is
// a JPEG, else a placeholder image.
std::vector<uint8_t> MakeThumbnail(const std::vector<uint8_t>& picture);

}  // namespace camsim
