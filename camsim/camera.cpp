// The simulated camera as a line: everything runs on machine time, and the
// protocol (protocol.h) is run up to the time the machine asks about.
#include "camsim/camera.h"

#include <algorithm>
#include <new>
#include <utility>

#include "camsim/log.h"
#include "camsim/protocol.h"

namespace camsim {

using platform::Nanos;
using platform::WireChar;

namespace {

constexpr char kOutOfMemory[] = "the camera ran out of memory";

}  // namespace

std::unique_ptr<Camera> Camera::Create(const CameraOptions& options, std::string* error) {
  // The camera is built of the standard library's containers, whose only
  // failure is std::bad_alloc; it ends here, and in Transmit and Advance,
  // as a message.
  try {
    return CreateCamera(options, error);
  } catch (const std::bad_alloc&) {
    *error = kOutOfMemory;
    return nullptr;
  }
}

std::unique_ptr<Camera> Camera::CreateCamera(const CameraOptions& options, std::string* error) {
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
  return std::unique_ptr<Camera>(new Camera(std::move(protocol)));
}

Camera::Camera(std::unique_ptr<Protocol> protocol) : protocol_(std::move(protocol)) {}

Camera::~Camera() = default;

void Camera::Transmit(const WireChar& c) {
  if (protocol_->Log().Failed()) return;
  try {
    protocol_->Line().Hear(c);
  } catch (const std::bad_alloc&) {
    protocol_->Log().Fail(kOutOfMemory);
  }
}

Nanos Camera::NextEvent() const {
  if (protocol_->Log().Failed()) return platform::kNever;
  return std::min(protocol_->NextEvent(), protocol_->Line().NextDelivery());
}

void Camera::Advance(Nanos now, std::vector<WireChar>& arrivals) {
  if (protocol_->Log().Failed()) return;
  try {
    protocol_->Run(now);
    protocol_->Line().Deliver(now, arrivals);
  } catch (const std::bad_alloc&) {
    protocol_->Log().Fail(kOutOfMemory);
  }
  // A camera that stopped sends nothing more.
  if (protocol_->Log().Failed()) protocol_->Line().DropSent();
}

const char* Camera::Failure() const {
  return protocol_->Log().Failed() ? protocol_->Log().Failure().c_str() : nullptr;
}

uint32_t Camera::Speed() const { return protocol_->Line().Speed(); }

int Camera::Rejected() const { return protocol_->Log().Rejected(); }

}  // namespace camsim
