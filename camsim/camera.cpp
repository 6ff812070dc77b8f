// Building the simulated camera from its options.
#include "camsim/camera.h"

#include <new>
#include <utility>

#include "camsim/log.h"
#include "camsim/protocol.h"
#include "camsim/replay.h"

namespace camsim {
namespace {

std::unique_ptr<Protocol> CreateProtocol(const CameraOptions& options, std::string* error) {
  if (options.packet < 1 || options.packet > 65535) {
    *error = Format("camera packet size %u is not from 1 to 65535", options.packet);
    return nullptr;
  }
  if (options.latency < 0) {
    *error = "camera latency is negative";
    return nullptr;
  }
  std::vector<CardPicture> card;
  if (options.card.empty()) card = SampleCard();
  else if (!LoadCard(options.card, &card, error)) return nullptr;
  auto protocol = std::make_unique<Protocol>(std::move(card), options);
  if (!options.log.empty() && !protocol->Log().Open(options.log, error)) return nullptr;
  return protocol;
}

}  // namespace

std::unique_ptr<Camera> Camera::Create(const CameraOptions& options, std::string* error) {
  // The camera is built of the standard library's containers, whose only
  // failure is std::bad_alloc; it ends here, and in Transmit and Advance,
  // as a message.
  try {
    std::unique_ptr<Protocol> protocol = CreateProtocol(options, error);
    if (!protocol) return nullptr;
    return std::unique_ptr<Camera>(new Camera(std::move(protocol)));
  } catch (const std::bad_alloc&) {
    *error = kOutOfMemory;
    return nullptr;
  }
}

std::unique_ptr<CameraLine> CreateCamera(const CameraOptions& options, CameraNotice notice, std::string* error) {
  if (!options.replay.empty()) return Replay::Create(options, std::move(notice), error);
  return Camera::Create(options, error);
}

Camera::Camera(std::unique_ptr<Protocol> protocol) : protocol_(std::move(protocol)) {}

Camera::~Camera() = default;

// The line's methods run the state machine, and are compiled beside it in
// protocol.cpp.

}  // namespace camsim
