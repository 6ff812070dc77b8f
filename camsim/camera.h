// The simulated camera: the camera's side of every exchange picpull uses,
// as a line plugged into the virtual PC's serial port (or, in the camsim
// tool, fed from a pseudo-terminal).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "camsim/card.h"
#include "camsim/options.h"
#include "host/line.h"

namespace camsim {

class Protocol;  // the camera's workings, in protocol.h

class Camera final : public platform::Line {
 public:
  // Builds a camera from parsed options: loads the card, opens the log.
  // Returns nullptr with a message in *error when that fails.
  static std::unique_ptr<Camera> Create(const CameraOptions& options, std::string* error);
  ~Camera() override;

  void Transmit(const platform::WireChar& c) override;
  platform::Nanos NextEvent() const override;
  void Advance(platform::Nanos now, std::vector<platform::WireChar>& arrivals) override;
  // Each answer goes out back to back: handed over as a run as soon as the
  // camera has made it.
  void TakeRuns(std::deque<platform::WireRun>& runs) override;

  // The speed the camera's link runs at now (for the camsim tool and tests).
  uint32_t Speed() const;
  // How many things the camera has rejected so far (also written to log=).
  int Rejected() const;

  // Why the camera cannot go on (its log cannot be written, it ran out of
  // memory), or nullptr. It then answers nothing more.
  const char* Failure() const override;

 private:
  explicit Camera(std::unique_ptr<Protocol> protocol);
  std::unique_ptr<Protocol> protocol_;
};

}  // namespace camsim
