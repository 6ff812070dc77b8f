// Building the simulated camera from its options.
#include "camsim/camera.h"

#include <cerrno>
#include <new>
#include <utility>

#include "camsim/log.h"
#include "camsim/protocol.h"
#include "camsim/replay.h"

namespace camsim {

using host::Refusal;
using host::Result;

namespace {

Result<std::unique_ptr<Protocol>> CreateProtocol(const CameraOptions& options) {
  if (options.packet < 1 || options.packet > 65535)
    return Refusal(Format("camera packet size %u is not from 1 to 65535", options.packet));
  if (options.latency < 0) return Refusal("camera latency is negative");
  std::vector<CardPicture> card;
  if (options.card.empty()) {
    card = SampleCard();
  } else {
    Result<std::vector<CardPicture>> loaded = LoadCard(options.card);
    if (!loaded) return loaded.Why();
    card = std::move(loaded).Value();
  }
  auto protocol = std::make_unique<Protocol>(std::move(card), options);
  if (!options.log.empty()) {
    if (Result<> opened = protocol->Log().Open(options.log); !opened) return opened.Why();
  }
  return protocol;
}

}  // namespace

Result<std::unique_ptr<Camera>> Camera::Create(const CameraOptions& options) {
  // The camera is built of the standard library's containers, whose only
  // failure is std::bad_alloc; it ends here, and in Transmit and Advance,
  // as a message.
  try {
    Result<std::unique_ptr<Protocol>> protocol = CreateProtocol(options);
    if (!protocol) return protocol.Why();
    return std::unique_ptr<Camera>(new Camera(std::move(protocol).Value()));
  } catch (const std::bad_alloc&) {
    return host::Failure{ENOMEM, kOutOfMemory};
  }
}

Result<std::unique_ptr<CameraLine>> CreateCamera(const CameraOptions& options, CameraNotice notice) {
  if (!options.replay.empty()) return Replay::Create(options, std::move(notice));
  return Camera::Create(options);
}

Camera::Camera(std::unique_ptr<Protocol> protocol) : protocol_(std::move(protocol)) {}

Camera::~Camera() = default;

// The line's methods run the state machine, and are compiled beside it in
// protocol.cpp.

}  // namespace camsim
