// The bench's memory cards, folders of blobs (the camera does not look
// inside a picture), and the files the runs leave.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Card {
  std::string dir;
  std::vector<int64_t> sizes;  // of its pictures, in order
  int64_t Bytes() const {
    int64_t total = 0;
    for (int64_t s : sizes) total += s;
    return total;
  }
  int64_t Largest() const {
    int64_t most = 0;
    for (int64_t s : sizes) most = s > most ? s : most;
    return most;
  }
};

// A card of blobs of the given sizes, pic01.jpg, pic02.jpg, ... Their bytes
// come from a fixed generator, so every run serves the same card.
bool MakeCard(const std::string& dir, const std::vector<int64_t>& sizes, Card* card);

// Whether dir holds the card's pictures as the programs name them, byte
// for byte.
bool Downloaded(const std::string& dir, const Card& card, std::string* why);

// "N pictures of A-B KiB", as the table's head describes a card.
std::string Sizes(const Card& card);

bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes);
// The file's text, or "" when it cannot be read.
std::string ReadText(const std::string& path);
// Makes the folder; true when it is there.
bool MakeDir(const std::string& path);

}  // namespace bench
