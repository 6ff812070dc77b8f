// One run of the soak, drawn from its seed: the card, the program, its
// options, the faults and the noise; and what follows from it: its files'
// names, the count the camera announces, the machine time it may take, and
// the command that runs it again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace soak {

struct Program {
  std::string path;
  uint32_t baud;
  int64_t stepUs;
};

// One run, as drawn from its seed.
struct Case {
  uint64_t seed = 0;
  std::vector<std::string> pictures, thumbnails;  // the card
  uint32_t packet = 2048;
  uint32_t latencyMs = 0;  // the camera's turnaround
  const Program* program = nullptr;
  bool thumbnailMode = false;
  std::vector<std::string> args;
  std::vector<std::string> faults;  // fault= texts
  std::string noise;                // noise= text, or empty
  uint32_t late = 0;                // late answers the faults may cause
  int oldNumber = 0;                // an older file of this picture lies in the folder (0: none)
  std::string oldContent;
};

// The run of a seed: every choice follows from it.
Case Draw(uint64_t seed);

// The name the program gives picture or thumbnail `number`.
std::string FileName(bool thumbnails, int number);

// The number of the picture or thumbnail a file name stands for; 0 for
// any other name.
int NumberOf(bool thumbnails, const std::string& name);

// How many pictures the camera says it holds, by its count fault (the
// last one counts); the card's own count without one.
uint64_t AnnouncedCount(const Case& c);

// The machine time a run may take: what its card takes, and the empty
// objects of the pictures beyond the card that the count it announced (or
// its count fault) has it fetch, as many as the program walks.
int64_t BudgetUs(const Case& c, uint64_t announced);

// The camera's options for a run in the folder root, its log there.
std::string CameraOptions(const Case& c, const std::string& root);

// The shell command that runs the case again by hand.
std::string Command(const Case& c, const std::string& root);

}  // namespace soak
