// The simulated camera's memory card loaded from a directory: one picture
// per regular file, each checked against what it was at load before any of
// its bytes are sent.
#include "camsim/card.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "camsim/jpeg.h"
#include "host/host.h"

namespace camsim {

using host::OsFailure;
using host::Refusal;
using host::Result;

namespace {

int64_t Nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

FileStamp StampOf(const struct stat& st) {
  FileStamp stamp;
  stamp.device = static_cast<uint64_t>(st.st_dev);
  stamp.inode = static_cast<uint64_t>(st.st_ino);
  stamp.size = static_cast<int64_t>(st.st_size);
  stamp.modifiedNs = Nanoseconds(host::ModifiedTime(st));
  stamp.changedNs = Nanoseconds(host::ChangedTime(st));
  return stamp;
}

// Whether the open file is still the one the picture was loaded from, as
// it was; the reason why not.
Result<> SameAsLoaded(const struct stat& st, const CardPicture& picture) {
  const FileStamp now = StampOf(st);
  if (picture.stamp.size != static_cast<int64_t>(picture.size))
    return Refusal(picture.Path() + " changed while the card was loaded");
  if (now == picture.stamp) return {};
  if (st.st_nlink == 0) return Refusal(picture.Path() + " was removed from the card");
  if (now.size != picture.stamp.size) {
    return Refusal(picture.Path() + " changed since the card was loaded: " + std::to_string(picture.stamp.size) +
                   " bytes then, " + std::to_string(now.size) + " now");
  }
  if (now.device != picture.stamp.device || now.inode != picture.stamp.inode)
    return Refusal(picture.Path() + " is another file than when the card was loaded");
  return Refusal(picture.Path() + " was modified since the card was loaded");
}

Result<> StillAsLoaded(int fd, const CardPicture& picture) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int e = errno;
    return OsFailure(e, picture.Path() + " cannot be looked at");
  }
  return SameAsLoaded(st, picture);
}

// What ReadRegularFile keeps of a file's bytes: all of them, or only a
// picture that may be a JPEG (it begins with the SOI marker, as libjpeg
// requires before it reads anything else), since only then is there a
// thumbnail to decode from it; the bytes of any other picture would be
// thrown away unread by the decoder, and a card of large pictures would
// hold the largest of them in memory for nothing.
enum class Keep { kAll, kJpegOnly };

// Reads the file `name` in the directory dirfd whole, following a symbolic
// link to a regular file: true once read. Anything that is not a regular
// file (directories, links to them, dangling or looping links, devices,
// pipes) is false, and is never opened for reading. A failure is "cannot
// read SHOWN: REASON". *stamp is the file as it was once read, *size and
// *digest (Digest) its bytes; *data holds them as keep says, else nothing.
Result<bool> ReadRegularFile(int dirfd, const char* name, const std::string& shown, Keep keep,
                             std::vector<uint8_t>* data, FileStamp* stamp, uint64_t* digest, uint64_t* size) {
  const auto failed = [&shown](int error) { return OsFailure(error, "cannot read " + shown); };
  struct stat st;
  if (fstatat(dirfd, name, &st, 0) != 0) {
    if (errno == ENOENT || errno == ELOOP) return false;
    return failed(errno);
  }
  if (!S_ISREG(st.st_mode)) return false;
  // O_NONBLOCK: should the name turn into a pipe between the stat and the
  // open, opening it must not hang; the fstat below then turns it away.
  int fd = openat(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = errno;
    close(fd);
    if (!S_ISREG(st.st_mode)) return false;
    return failed(error);
  }
  // The camera tells a picture's size in 32 bits.
  constexpr uint64_t kLargest = 0xFFFFFFFFu;
  if (static_cast<uint64_t>(st.st_size) > kLargest) {
    close(fd);
    return failed(EFBIG);
  }
  // Each read fills the buffer before it is digested: the digest is
  // continued over whole words.
  uint8_t buffer[16384];
  static_assert(sizeof buffer % 8 == 0, "the digest is continued over whole words");
  *digest = kDigestStart;
  *size = 0;
  bool keeping = keep == Keep::kAll;
  // Room for the whole file; more than a vector can hold (2 GiB and more on
  // a 32-bit host) is memory the camera cannot have.
  const auto reserve = [&] {
    if (static_cast<uint64_t>(st.st_size) > data->max_size()) throw std::bad_alloc();
    data->reserve(static_cast<size_t>(st.st_size));
  };
  try {
    data->clear();
    if (keeping) reserve();
    for (bool end = false; !end;) {
      size_t got = 0;
      while (got < sizeof buffer) {
        ssize_t n = read(fd, buffer + got, sizeof buffer - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          const int error = errno;
          std::vector<uint8_t>().swap(*data);
          close(fd);
          return failed(error);
        }
        if (n == 0) {
          end = true;
          break;
        }
        got += static_cast<size_t>(n);
      }
      if (*size == 0 && got > 0 && keep == Keep::kJpegOnly) {
        keeping = got >= 2 && buffer[0] == 0xFF && buffer[1] == 0xD8;
        if (keeping) reserve();
      }
      *digest = Digest(*digest, buffer, got);
      *size += got;
      if (*size > kLargest) {
        // It grew while it was read.
        std::vector<uint8_t>().swap(*data);
        close(fd);
        return failed(EFBIG);
      }
      if (keeping) data->insert(data->end(), buffer, buffer + got);
    }
  } catch (const std::bad_alloc&) {
    // A picture larger than the memory the camera may have.
    std::vector<uint8_t>().swap(*data);
    close(fd);
    return failed(ENOMEM);
  }
  // The file as it is once read: what the camera will serve, provided it
  // stays so and is as long as what was read.
  if (fstat(fd, &st) == 0) *stamp = StampOf(st);
  close(fd);
  return true;
}

}  // namespace

Result<std::vector<CardPicture>> LoadCard(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    const int e = errno;
    return OsFailure(e, "cannot open card directory " + dir);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* entry = readdir(d);
    if (entry == nullptr) break;
    names.emplace_back(entry->d_name);
  }
  if (errno != 0) {
    const int error = errno;
    closedir(d);
    return OsFailure(error, "cannot read card directory " + dir);
  }
  // std::string compares as unsigned bytes: byte order, whatever the locale.
  std::sort(names.begin(), names.end());

  int dirfd_card = dirfd(d);
  // No thumbs directory (nothing of that name, a file, a broken link) just
  // means every thumbnail is made from its picture.
  int dirfd_thumbs = openat(dirfd_card, "thumbs", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd_thumbs < 0 && errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
    const int error = errno;
    closedir(d);
    return OsFailure(error, "cannot open thumbnail directory " + dir + "/thumbs");
  }

  const auto folder = std::make_shared<const std::string>(dir);
  std::vector<CardPicture> pictures;
  pictures.reserve(names.size());
  Result<std::vector<CardPicture>> loaded = std::vector<CardPicture>();
  for (std::string& name : names) {
    // Hidden: a file manager's notes, not pictures (nor . and ..).
    if (name[0] == '.') continue;
    CardPicture picture;
    FileStamp thumbStamp;  // the thumbnail is held in memory: its file may change at will
    uint64_t size = 0;
    uint64_t thumbDigest = 0;
    uint64_t thumbSize = 0;
    Result<bool> read = ReadRegularFile(dirfd_card, name.c_str(), dir + "/" + name, Keep::kJpegOnly, &picture.data,
                                        &picture.stamp, &picture.digest, &size);
    if (read && !read.Value()) continue;
    Result<bool> thumb = false;  // no thumbnail file: one is made from the picture
    if (read && dirfd_thumbs >= 0) {
      thumb = ReadRegularFile(dirfd_thumbs, name.c_str(), dir + "/thumbs/" + name, Keep::kAll, &picture.thumbnail,
                              &thumbStamp, &thumbDigest, &thumbSize);
    }
    if (!read || !thumb) {
      loaded = (read ? thumb : read).Why();
      break;
    }
    if (!thumb.Value()) {
      try {
        picture.thumbnail = MakeThumbnail(picture.data);
      } catch (const std::bad_alloc&) {
        loaded = OsFailure(ENOMEM, "cannot make the thumbnail of " + dir + "/" + name);
        break;
      }
    }
    picture.name = std::move(name);
    picture.size = static_cast<uint32_t>(size);
    picture.folder = folder;
    std::vector<uint8_t>().swap(picture.data);  // let its memory go
    picture.thumbnail.shrink_to_fit();
    pictures.push_back(std::move(picture));
  }
  if (dirfd_thumbs >= 0) close(dirfd_thumbs);
  closedir(d);
  if (loaded) loaded = std::move(pictures);
  // Each picture was read once to make its thumbnail; give that heap back,
  // since the camera may share its process with the program.
  host::ReleaseFreeHeap();
  return loaded;
}

uint64_t Digest(uint64_t digest, const uint8_t* bytes, size_t count) {
  constexpr uint64_t kMultiplier = 0x100000001b3ull;
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    // The multiplication carries each bit only upwards; the shift brings
    // the high bits down again, so that changes in two words cannot cancel
    // in the top bits alone.
    digest = (digest ^ word) * kMultiplier;
    digest ^= digest >> 29;
  }
  for (; i < count; ++i) digest = (digest ^ bytes[i]) * kMultiplier;
  return digest;
}

Result<> PictureFileUnchanged(const CardPicture& picture) {
  struct stat st;
  if (stat(picture.Path().c_str(), &st) != 0) {
    const int e = errno;
    return OsFailure(e, picture.Path() + " cannot be looked at");
  }
  return SameAsLoaded(st, picture);
}

Result<int> OpenPictureFile(const CardPicture& picture) {
  const int fd = open(picture.Path().c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    return OsFailure(e, picture.Path() + " cannot be opened");
  }
  uint8_t buffer[16384];
  static_assert(sizeof buffer % 8 == 0, "the digest is continued over whole words");
  uint64_t digest = kDigestStart;
  Result<> same = StillAsLoaded(fd, picture);
  for (size_t offset = 0; same && offset < picture.size; offset += sizeof buffer) {
    const size_t length = std::min<size_t>(sizeof buffer, picture.size - offset);
    same = ReadPictureFile(fd, picture, offset, length, buffer);
    digest = Digest(digest, buffer, length);
  }
  if (same && digest != picture.digest) same = Refusal(picture.Path() + " holds other bytes than when the card was loaded");
  if (!same) {
    close(fd);
    return same.Why();
  }
  return fd;
}

Result<> ReadPictureFile(int fd, const CardPicture& picture, size_t offset, size_t length, uint8_t* out) {
  size_t got = 0;
  while (got < length) {
    const ssize_t n = pread(fd, out + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      return OsFailure(e, picture.Path() + " cannot be read");
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (Result<> same = StillAsLoaded(fd, picture); !same) return same;
  if (got < length) {
    // Shorter than its stamp says, and yet unchanged: a file system that
    // lost data. Never made up.
    return Refusal(picture.Path() + " ends at " + std::to_string(offset + got) + " of its " +
                   std::to_string(picture.size) + " bytes");
  }
  return {};
}

Result<std::vector<uint8_t>> PictureBytes(const CardPicture& picture) {
  if (!picture.InFile()) return picture.data;
  const Result<int> fd = OpenPictureFile(picture);
  if (!fd) return fd.Why();
  std::vector<uint8_t> bytes(picture.size);
  const Result<> read = ReadPictureFile(fd.Value(), picture, 0, picture.size, bytes.data());
  close(fd.Value());
  if (!read) return read.Why();
  return bytes;
}

}  // namespace camsim
