// What the end-to-end tests put on a card and expect back: test blobs, the
// console lines of a stored picture, and the files a run leaves.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace testing_support {

inline const std::string kSwitch = "SetCamediaSpeed calling\nCamedia Speed set!\nDone\n";
inline const std::string kDots = std::string(20, '.') + "\n";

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

inline std::string PicName(int number) { return Format("pic%05ld.jpg", number); }
inline std::string ThumbName(int number) { return Format("thumb%03ld.jpg", number); }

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
