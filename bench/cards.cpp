/*
 * Writes folders of pseudo-random picture files for the runs to serve, and later compares what a
 * run left on disk with them. MakeCard fills in the Card once every file is written. Downloaded
 * reads the pictures again from that Card's folder, so the folder has to stay until the last
 * check.
 */
#include "bench/cards.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "bench/units.h"

namespace bench {

namespace {

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Closed first, so that a short write does not leak the file; buffered bytes may also fail to
  // reach the disk as late as this.
  return fclose(f) == 0 && ok;
}

}  // namespace

bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  bytes->clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes->insert(bytes->end(), buf, buf + n);
  const bool ok = !ferror(f);
  fclose(f);
  return ok;
}

std::string ReadText(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (!ReadFile(path, &bytes)) return "";
  return std::string(bytes.begin(), bytes.end());
}

bool MakeDir(const std::string& path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

bool MakeCard(const std::string& dir, const std::vector<int64_t>& sizes, Card* card) {
  if (!MakeDir(dir)) return false;
  // The state must not be zero, where xorshift would stay for ever. It runs on from one picture to
  // the next, so pictures of equal size still differ.
  uint64_t state = 0x9E3779B97F4A7C15ull ^ sizes.size();
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<uint8_t> bytes(static_cast<size_t>(sizes[i]));
    for (uint8_t& b : bytes) {
      // xorshift64*: noise, as compressed picture data looks.
      state ^= state >> 12;
      state ^= state << 25;
      state ^= state >> 27;
      b = static_cast<uint8_t>((state * 0x2545F4914F6CDD1Dull) >> 56);
    }
    char name[32];
    snprintf(name, sizeof name, "/pic%02zu.jpg", i + 1);
    if (!WriteFile(dir + name, bytes)) return false;
  }
  card->dir = dir;
  card->sizes = sizes;
  return true;
}

bool Downloaded(const std::string& dir, const Card& card, std::string* why) {
  for (size_t i = 0; i < card.sizes.size(); ++i) {
    char name[32];
    // The third picture is pic00003.jpg in the download but pic03.jpg on the card.
    snprintf(name, sizeof name, "/pic%05zu.jpg", i + 1);
    char source[32];
    snprintf(source, sizeof source, "/pic%02zu.jpg", i + 1);
    std::vector<uint8_t> got, want;
    if (!ReadFile(dir + name, &got)) {
      *why = std::string(name + 1) + " is missing";
      return false;
    }
    if (!ReadFile(card.dir + source, &want) || got != want) {
      *why = std::string(name + 1) + " differs from the card";
      return false;
    }
  }
  return true;
}

std::string Sizes(const Card& card) {
  // Needs at least one picture. Sizes of 20, 36 and 60 KiB give "3 pictures of 20-60 KiB".
  int64_t least = card.sizes[0], most = card.sizes[0];
  for (int64_t s : card.sizes) {
    least = s < least ? s : least;
    most = s > most ? s : most;
  }
  const std::string range =
      least == most ? std::to_string(most / kKiB) : std::to_string(least / kKiB) + "-" + std::to_string(most / kKiB);
  return std::to_string(card.sizes.size()) + (card.sizes.size() == 1 ? " picture of " : " pictures of ") + range +
         " KiB";
}

}  // namespace bench
