// The data object the camera is sending: a picture or a thumbnail, cut
// into packets of at most packet= payload bytes. A picture of a card folder
// is read from its file packet by packet, so that the camera holds no more
// of it than the packet it is sending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "camsim/card.h"
#include "wire/line.h"

namespace camsim {

class OutgoingObject {
 public:
  OutgoingObject() = default;
  OutgoingObject(const OutgoingObject&) = delete;
  OutgoingObject& operator=(const OutgoingObject&) = delete;
  ~OutgoingObject() { Close(); }

  // Begins the picture numbered number (1-based), or its thumbnail; a
  // picture the card does not hold (nullptr) is an empty object. Fails
  // when its file no longer holds it.
  host::Result<> Start(const CardPicture* picture, bool thumbnail, uint32_t number);

  // The payload of the next data packet, at most packetSize bytes, valid
  // until the next call. Fails when the file no longer holds the picture
  // as it was at load.
  host::Result<> NextPacket(uint32_t packetSize, const uint8_t** payload, size_t* length);

  // Closes the picture's file, when one is open.
  void Close();

  // Its last packet was acknowledged; Forget: a speed request came since.
  void Complete() { completed_ = true; }
  void Forget() { completed_ = false; }
  bool Completed() const { return completed_; }

  const std::string& Name() const { return name_; }  // "picture 2" or "thumbnail 2", for the log
  bool IsThumbnail() const { return thumbnail_; }
  uint32_t Picture() const { return picture_; }      // the picture it belongs to, 1-based
  size_t Size() const { return size_; }
  size_t Sent() const { return sent_; }               // payload bytes handed out so far
  uint32_t PacketNumber() const { return packetNumber_; }  // the packet handed out last, 1-based
  bool LastPacketSent() const { return lastPacketSent_; }  // that packet was the object's last

 private:
  const std::vector<uint8_t>* bytes_ = nullptr;  // its bytes, when held in memory
  const CardPicture* file_ = nullptr;            // else the picture whose file holds them
  int fd_ = -1;                                  // that file, open while the object is sent
  std::vector<uint8_t> payloadRead_;             // the current packet's payload, read from the file
  std::string name_;
  bool thumbnail_ = false;
  uint32_t picture_ = 0;
  bool completed_ = false;
  size_t size_ = 0;
  size_t sent_ = 0;
  uint32_t packetNumber_ = 0;
  bool lastPacketSent_ = false;
};

}  // namespace camsim
