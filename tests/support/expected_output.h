// What the end-to-end tests put on a card and expect back: test blobs, the
// console lines of a stored picture, and the files a run leaves.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/run_program.h"

namespace testing_support {

inline const std::string kSwitch = "SetCamediaSpeed calling\nCamedia Speed set!\nDone\n";
inline const std::string kDots = std::string(20, '.') + "\n";

// How many times `what` stands in `text`, overlapping ones included.
inline size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// n bytes the camera does not care about, the same for the same seed.
inline std::string Blob(size_t n, uint32_t seed) {
  std::string b(n, '\0');
  for (auto& x : b) {
    seed = seed * 1103515245u + 12345u;
    x = static_cast<char>(seed >> 16);
  }
  return b;
}

inline std::string Format(const char* format, long a, long b = 0) {
  char line[128];
  snprintf(line, sizeof line, format, a, b);
  return line;
}

// The write marks of an object: one '*' per 16384 bytes, '#' for the rest.
inline std::string Marks(size_t size) { return std::string(size / 16384, '*') + (size % 16384 ? "#" : ""); }

// What the standard output shows for one stored picture or thumbnail.
inline std::string Stored(const std::string& name, size_t size) {
  char line[128];
  snprintf(line, sizeof line, "size = %08ld  -> %20s\n", static_cast<long>(size), name.c_str());
  return line + Marks(size) + "\n";
}

// What one destination that takes both standard streams (a terminal, or
// 2>&1) shows for one stored picture or thumbnail: its dots come between
// the size and the name, its line end on the standard error stream last.
inline std::string StoredWithDots(const std::string& name, size_t size) {
  char sizeText[64], nameText[128];
  snprintf(sizeText, sizeof sizeText, "size = %08ld ", static_cast<long>(size));
  snprintf(nameText, sizeof nameText, " -> %20s\n", name.c_str());
  return sizeText + std::string(20, '.') + nameText + Marks(size) + "\n\n";
}

inline std::string PicName(int number) { return Format("pic%05ld.jpg", number); }
inline std::string ThumbName(int number) { return Format("thumb%03ld.jpg", number); }

// A card of blobs in the folder card: IMG_0001.JPG ... of these sizes, and
// thumbs/IMG_0001.JPG ... when thumbnail sizes are given. What was written
// goes into *pictures and *thumbnails.
inline void WriteBlobCard(const std::string& card, const std::vector<size_t>& sizes,
                          const std::vector<size_t>& thumbs, std::vector<std::string>* pictures,
                          std::vector<std::string>* thumbnails) {
  pictures->clear();
  thumbnails->clear();
  if (!thumbs.empty()) mkdir((card + "/thumbs").c_str(), 0755);
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string name = Format("IMG_%04ld.JPG", static_cast<long>(i + 1));
    pictures->push_back(Blob(sizes[i], static_cast<uint32_t>(i + 1)));
    WriteFile(card + "/" + name, pictures->back());
    if (!thumbs.empty()) {
      thumbnails->push_back(Blob(thumbs[i], static_cast<uint32_t>(i + 101)));
      WriteFile(card + "/thumbs/" + name, thumbnails->back());
    }
  }
}

// The names in a folder, hidden ones (temporary files) included, sorted.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testing_support
