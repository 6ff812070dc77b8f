// The simulated camera's memory card: its pictures and their thumbnails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/result.h"

namespace camsim {

// What a picture's file was when the card was loaded. A file that differs
// in any of these since (removed and made anew, rewritten, cut short,
// grown, even touched) is no longer known to hold that picture.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = -1;
  int64_t modifiedNs = 0;  // last write
  int64_t changedNs = 0;   // last change of any kind, which no one can set back
  bool operator==(const FileStamp&) const = default;
};

// A picture costs its thumbnail and this record (about 150 bytes, its
// name beyond 15 bytes besides): a card of tens of thousands of small
// pictures must fit the camera's process, which may be the program's.
struct CardPicture {
  std::string name;                // file name on the card (for messages and logs)
  std::vector<uint8_t> data;       // the picture, byte for byte, when it is held in memory
  std::vector<uint8_t> thumbnail;  // its thumbnail, byte for byte
  // A picture of a card folder stays in its file until it is sent, so that
  // a large card costs no more memory than its largest picture. The
  // folder's path is shared by all its pictures.
  std::shared_ptr<const std::string> folder;  // its card folder; null when data holds it
  FileStamp stamp;                 // that file as it was read at load
  uint64_t digest = 0;             // and a digest of its bytes then (Digest)
  uint32_t size = 0;               // its size in bytes

  bool InFile() const { return folder != nullptr; }
  // Its file: the folder's path and its name.
  std::string Path() const { return *folder + "/" + name; }
};

// A 64-bit digest of count bytes, continued from digest (start with
// kDigestStart). It only has to tell a file that changed, within one
// process: it takes eight bytes at a time (in the host's byte order),
// each step a bijection of the digest, so continuing it gives the digest
// of all the bytes at once as long as every piece but the last is a
// multiple of eight bytes long.
inline constexpr uint64_t kDigestStart = 0xcbf29ce484222325ull;
uint64_t Digest(uint64_t digest, const uint8_t* bytes, size_t count);

// Whether a picture's file still looks as it did at load (a look at its
// times and size only, not its bytes); the reason why not.
host::Result<> PictureFileUnchanged(const CardPicture& picture);

// A picture's file, opened to be sent: its descriptor, or the reason why
// not when it is gone or no longer as it was at load. Its bytes
// are read through once and checked against the digest, since a file
// rewritten within the file system's timestamp granularity keeps its
// stamp.
host::Result<int> OpenPictureFile(const CardPicture& picture);

// Reads length bytes from offset of the open file into out, and then looks
// at the file once more: bytes read while it was being changed are never
// taken for the picture's. Fails when the file no longer holds the
// picture as it was at load.
host::Result<> ReadPictureFile(int fd, const CardPicture& picture, size_t offset, size_t length, uint8_t* out);

// The whole picture, from data or from its file. Fails when its file no
// longer holds it.
host::Result<std::vector<uint8_t>> PictureBytes(const CardPicture& picture);

// Every regular file of dir, in name order, is one picture, but for hidden
// ones (a name that begins with a dot, as a desktop's .DS_Store or
// .directory). The thumbnail of a picture is dir/thumbs/NAME when that file
// exists, else one made from the picture. Fails when dir cannot be read.
host::Result<std::vector<CardPicture>> LoadCard(const std::string& dir);

// The bundled sample card: real JPEG pictures the project makes itself,
// the same bytes on every call and every machine.
const std::vector<CardPicture>& SampleCard();

}  // namespace camsim
