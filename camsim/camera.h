// The simulated camera: the camera's side of every exchange picpull uses,
// as a line plugged into the virtual PC's serial port (or, in the camsim
// tool, fed from a pseudo-terminal).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "camsim/card.h"
#include "camsim/options.h"
#include "host/result.h"
#include "wire/line.h"

namespace camsim {

class Protocol;  // the camera's workings, in protocol.h

// What is at the camera's end of the line: the simulated camera, or a
// replay of a line trace (replay.h).
class CameraLine : public wire::Line {
 public:
  // The speed the camera sends at now (for the camsim tool's device).
  virtual uint32_t Speed() const = 0;
};

// Where a replay says, without log=, that the program left the trace: one
// line of text, without a line end.
using CameraNotice = std::function<void(const std::string&)>;

// The camera the options describe: with replay=, a replay of that trace,
// telling notice when the program leaves it; else the simulated camera.
// Fails when it cannot start.
host::Result<std::unique_ptr<CameraLine>> CreateCamera(const CameraOptions& options, CameraNotice notice);

// The simulated camera (replay= is CreateCamera's, and ignored here).
class Camera final : public CameraLine {
 public:
  // Builds a camera from parsed options: loads the card, opens the log.
  static host::Result<std::unique_ptr<Camera>> Create(const CameraOptions& options);
  ~Camera() override;

  void Transmit(const wire::WireChar& c) override;
  wire::Nanos NextEvent() const override;
  void Advance(wire::Nanos now, std::vector<wire::WireChar>& arrivals) override;
  // Each answer goes out back to back: handed over as a run as soon as the
  // camera has made it.
  void TakeRuns(std::deque<wire::WireRun>& runs) override;

  // The speed the camera's link runs at now (for the camsim tool and tests).
  uint32_t Speed() const override;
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
