// What the line does to the camera's answers: the line faults placed on
// them (drop, dup, garbage, reset, late) and the noise that flips a bit of
// a character now and then. Every random choice comes from one seeded
// generator, so that a run with the same options goes the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "camsim/log.h"
#include "camsim/options.h"
#include "wire/line.h"

namespace camsim {

// What an answer answers, for the line faults that may hit it and for
// the log.
struct AnswerTo {
  Exchange exchange = Exchange::kNone;
  bool thumbnail = false;  // kPacket, kSize: of a thumbnail
  uint32_t picture = 0;    // kPacket, kSelect, kSize: the picture
  uint32_t packet = 0;     // kPacket: the data packet, 1-based
  uint32_t ordinal = 0;    // kNak, kSpeed, kStatus: the how-manieth such answer
  bool closes = false;     // kSpeed: the first speed request after a whole object ...
  bool closesThumbnail = false;  // ... of a thumbnail
  uint32_t closesPicture = 0;    // ... of this picture
  std::string name;        // "data packet 2 of picture 3", for the log
};

class LineFaults {
 public:
  // The line faults among the options' faults, with the noise and the seed.
  explicit LineFaults(const CameraOptions& options);

  // Puts an answer through the line faults placed on it and the noise of
  // the line: characters dropped, doubled, flipped or added, *ready later.
  // False when a reset fault hits it instead: the camera then loses power
  // for a moment, and nothing of the answer goes out.
  bool Apply(std::vector<uint8_t>* answer, wire::Nanos* ready, const AnswerTo& to, wire::Nanos at,
             CameraLog& log);

 private:
  uint64_t Random();
  // A random number from 0 to n - 1 (n > 0).
  size_t RandomBelow(size_t n) { return static_cast<size_t>(Random() % n); }
  bool AddNoise(std::vector<uint8_t>* bytes, const AnswerTo& to, wire::Nanos at, CameraLog& log);
  void NoteUndetectable(const std::vector<uint8_t>& intended, const std::vector<uint8_t>& sent, const AnswerTo& to,
                        wire::Nanos at, CameraLog& log);

  std::vector<Fault> faults_;  // with the firings each has left
  uint32_t noisePerBillion_;
  uint64_t random_;            // the state of every random choice the camera makes
};

}  // namespace camsim
