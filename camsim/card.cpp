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
namespace {

enum class ReadResult { kRead, kNotAFile, kFailed };

int64_t Nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

FileStamp StampOf(const struct stat& st) {
  FileStamp stamp;
  stamp.device = static_cast<uint64_t>(st.st_dev);
  stamp.inode = static_cast<uint64_t>(st.st_ino);
  stamp.size = static_cast<int64_t>(st.st_size);
  stamp.modifiedNs = Nanoseconds(platform::ModifiedTime(st));
  stamp.changedNs = Nanoseconds(platform::ChangedTime(st));
  return stamp;
}

// Whether the open file is still the one the picture was loaded from, as
// it was; the reason in *why when not.
bool SameAsLoaded(const struct stat& st, const CardPicture& picture, std::string* why) {
  const FileStamp now = StampOf(st);
  if (picture.stamp.size != static_cast<int64_t>(picture.size)) {
    *why = picture.Path() + " changed while the card was loaded";
    return false;
  }
  if (now == picture.stamp) return true;
  if (st.st_nlink == 0) {
    *why = picture.Path() + " was removed from the card";
  } else if (now.size != picture.stamp.size) {
    *why = picture.Path() + " changed since the card was loaded: " + std::to_string(picture.stamp.size) +
           " bytes then, " + std::to_string(now.size) + " now";
  } else if (now.device != picture.stamp.device || now.inode != picture.stamp.inode) {
    *why = picture.Path() + " is another file than when the card was loaded";
  } else {
    *why = picture.Path() + " was modified since the card was loaded";
  }
  return false;
}

bool StillAsLoaded(int fd, const CardPicture& picture, std::string* why) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *why = picture.Path() + " cannot be looked at: " + std::strerror(errno);
    return false;
  }
  return SameAsLoaded(st, picture, why);
}

// What ReadRegularFile keeps of a file's bytes: all of them, or only a
// picture that may be a JPEG (it begins with the SOI marker, as libjpeg
// requires before it reads anything else), since only then is there a
// thumbnail to decode from it; the bytes of any other picture would be
// thrown away unread by the decoder, and a card of large pictures would
// hold the largest of them in memory for nothing.
enum class Keep { kAll, kJpegOnly };

// Reads the file `name` in the directory dirfd whole, following a symbolic
// link to a regular file. Anything that is not a regular file (directories,
// links to them, dangling or looping links, devices, pipes) is kNotAFile and
// is never opened for reading; kFailed leaves the reason in errno.
// *stamp is the file as it was once read, *size and *digest (Digest) its
// bytes; *data holds them as keep says, else nothing.
ReadResult ReadRegularFile(int dirfd, const char* name, Keep keep, std::vector<uint8_t>* data, FileStamp* stamp,
                           uint64_t* digest, uint64_t* size) {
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
  // The camera tells a picture's size in 32 bits.
  constexpr uint64_t kLargest = 0xFFFFFFFFu;
  if (static_cast<uint64_t>(st.st_size) > kLargest) {
    close(fd);
    errno = EFBIG;
    return ReadResult::kFailed;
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
          int saved = errno;
          std::vector<uint8_t>().swap(*data);
          close(fd);
          errno = saved;
          return ReadResult::kFailed;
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
        errno = EFBIG;
        return ReadResult::kFailed;
      }
      if (keeping) data->insert(data->end(), buffer, buffer + got);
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

  const auto folder = std::make_shared<const std::string>(dir);
  std::vector<CardPicture> pictures;
  pictures.reserve(names.size());
  bool ok = true;
  for (std::string& name : names) {
    // Hidden: a file manager's notes, not pictures (nor . and ..).
    if (name[0] == '.') continue;
    CardPicture picture;
    FileStamp thumbStamp;  // the thumbnail is held in memory: its file may change at will
    uint64_t size = 0;
    uint64_t thumbDigest = 0;
    uint64_t thumbSize = 0;
    ReadResult result =
        ReadRegularFile(dirfd_card, name.c_str(), Keep::kJpegOnly, &picture.data, &picture.stamp, &picture.digest, &size);
    if (result == ReadResult::kNotAFile) continue;
    if (result == ReadResult::kFailed) {
      std::string reason = Reason(errno);
      *error = "cannot read " + dir + "/" + name + ": " + reason;
      ok = false;
      break;
    }
    result = dirfd_thumbs < 0 ? ReadResult::kNotAFile
                              : ReadRegularFile(dirfd_thumbs, name.c_str(), Keep::kAll, &picture.thumbnail, &thumbStamp,
                                                &thumbDigest, &thumbSize);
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
    picture.name = std::move(name);
    picture.size = static_cast<uint32_t>(size);
    picture.folder = folder;
    std::vector<uint8_t>().swap(picture.data);  // let its memory go
    picture.thumbnail.shrink_to_fit();
    pictures.push_back(std::move(picture));
  }
  if (dirfd_thumbs >= 0) close(dirfd_thumbs);
  closedir(d);
  if (ok) *card = std::move(pictures);
  // Each picture was read once to make its thumbnail; give that heap back,
  // since the camera may share its process with the program.
  platform::ReleaseFreeHeap();
  return ok;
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

bool PictureFileUnchanged(const CardPicture& picture, std::string* why) {
  struct stat st;
  if (stat(picture.Path().c_str(), &st) != 0) {
    *why = picture.Path() + " cannot be looked at: " + std::strerror(errno);
    return false;
  }
  return SameAsLoaded(st, picture, why);
}

int OpenPictureFile(const CardPicture& picture, std::string* why) {
  const int fd = open(picture.Path().c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *why = picture.Path() + " cannot be opened: " + std::strerror(errno);
    return -1;
  }
  uint8_t buffer[16384];
  static_assert(sizeof buffer % 8 == 0, "the digest is continued over whole words");
  uint64_t digest = kDigestStart;
  bool ok = StillAsLoaded(fd, picture, why);
  for (size_t offset = 0; ok && offset < picture.size; offset += sizeof buffer) {
    const size_t length = std::min<size_t>(sizeof buffer, picture.size - offset);
    ok = ReadPictureFile(fd, picture, offset, length, buffer, why);
    digest = Digest(digest, buffer, length);
  }
  if (ok && digest != picture.digest) {
    *why = picture.Path() + " holds other bytes than when the card was loaded";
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
      *why = picture.Path() + " cannot be read: " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (!StillAsLoaded(fd, picture, why)) return false;
  if (got < length) {
    // Shorter than its stamp says, and yet unchanged: a file system that
    // lost data. Never made up.
    *why = picture.Path() + " ends at " + std::to_string(offset + got) + " of its " + std::to_string(picture.size) +
           " bytes";
    return false;
  }
  return true;
}

bool PictureBytes(const CardPicture& picture, std::vector<uint8_t>* bytes, std::string* why) {
  if (!picture.InFile()) {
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

}  // namespace camsim
