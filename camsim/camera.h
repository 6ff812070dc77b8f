// The simulated camera: the camera's side of every exchange picpull uses,
// as a line plugged into the virtual PC's serial port (or, in the camsim
// tool, fed from a pseudo-terminal).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "camsim/card.h"
#include "platform/line.h"

namespace camsim {

struct Fault;  // one fault=KIND:WHERE[xN] option, defined in camera.cpp

struct CameraOptions {
  std::string card;              // card=DIR; empty: the sample card
  uint32_t packet = 2048;        // packet=N: payload bytes per data packet
  platform::Nanos latency = 0;   // latency=MS: turnaround before each answer
  std::string log;               // log=FILE: everything the camera rejected
  std::string device;            // device=PATH: only for the camsim tool
  std::vector<std::string> faults;  // fault=... texts, in the order given
};

// Whose options: the camera's own (PICPULL_CAMERA, for the camera inside
// the program), or the camsim tool's, which also takes device=.
enum class OptionSet { kCamera, kTool };

// Parses the comma-separated key=value options. False with a message naming
// the offending option in *error for anything it does not know, and for an
// option of the tool given to the camera.
bool ParseCameraOptions(std::string_view text, CameraOptions* options, std::string* error,
                        OptionSet set = OptionSet::kCamera);

class Camera : public platform::Line {
 public:
  // Builds a camera from parsed options: loads the card, checks the faults.
  // Returns nullptr with a message in *error when that fails.
  static std::unique_ptr<Camera> Create(const CameraOptions& options, std::string* error);
  ~Camera() override;

  void Transmit(const platform::WireChar& c) override;
  platform::Nanos NextEvent() const override;
  void Advance(platform::Nanos now, std::vector<platform::WireChar>& arrivals) override;

  // The speed the camera's link runs at now (for the camsim tool and tests).
  uint32_t Speed() const;
  // How many things the camera has rejected so far (also written to log=).
  int Rejected() const;

  // Why the camera cannot go on (its log cannot be written, it ran out of
  // memory), or nullptr. It then answers nothing more.
  const char* Failure() const override;

  struct State;
 private:
  explicit Camera(std::unique_ptr<State> state);
  static std::unique_ptr<Camera> CreateCamera(const CameraOptions& options, std::string* error);
  std::unique_ptr<State> state_;
};

}  // namespace camsim
