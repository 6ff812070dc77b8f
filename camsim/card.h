// The simulated camera's memory card: its pictures and their thumbnails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace camsim {

struct CardPicture {
  std::string name;                // file name on the card (for messages and logs)
  std::vector<uint8_t> data;       // the picture, byte for byte
  std::vector<uint8_t> thumbnail;  // its thumbnail, byte for byte
};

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
