/*
 * Cuts one object into packets from one of two sources: a byte vector in memory, or a card file
 * read a packet at a time. Start picks the source, and NextPacket then moves through it until
 * sent_ reaches size_.
 */
#include "camsim/object.h"

#include <unistd.h>

#include <algorithm>

#include "camsim/log.h"

namespace camsim {

using host::Result;

Result<> OutgoingObject::Start(const CardPicture* picture, bool thumbnail, uint32_t number) {
  static const std::vector<uint8_t> kNothing;
  thumbnail_ = thumbnail;
  picture_ = number;
  completed_ = false;
  name_ = Format("%s %u", thumbnail ? "thumbnail" : "picture", number);
  file_ = nullptr;
  if (picture == nullptr) {
    bytes_ = &kNothing;
  } else if (thumbnail) {
    bytes_ = &picture->thumbnail;
  } else if (!picture->InFile()) {
    bytes_ = &picture->data;
  } else {
    bytes_ = nullptr;
    file_ = picture;
  }
  size_ = bytes_ ? bytes_->size() : file_->size;
  // fd_ may still hold the file of the object before; setting it anew without this would leak the
  // descriptor.
  Close();
  sent_ = 0;
  packetNumber_ = 0;
  if (file_) {
    const Result<int> fd = OpenPictureFile(*file_);
    if (!fd) return fd.Why();
    fd_ = fd.Value();
  }
  return {};
}

Result<> OutgoingObject::NextPacket(uint32_t packetSize, const uint8_t** payload, size_t* length) {
  *length = std::min<size_t>(packetSize, size_ - sent_);
  if (bytes_) {
    *payload = bytes_->data() + sent_;
  } else {
    payloadRead_.resize(*length);
    if (Result<> read = ReadPictureFile(fd_, *file_, sent_, *length, payloadRead_.data()); !read) return read;
    *payload = payloadRead_.data();
  }
  // For 5000 bytes in packets of 2048 the lengths are 2048, 2048 and 904, and the third sets this.
  lastPacketSent_ = sent_ + *length == size_;
  sent_ += *length;
  ++packetNumber_;
  return {};
}

void OutgoingObject::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace camsim
