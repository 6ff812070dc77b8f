// The program's entry: the command line and the main flow.
#pragma once

#include <cstdint>

struct RunSettings {
  int32_t start = 0;            // 0-based first picture; negative counts back from the end
  int32_t end = 65535;          // exclusive end; 65535: up to the camera's last picture
  bool thumbnails = false;      // -T: every thumbnail instead of a range of pictures
  uint16_t speedIndex = 3;      // from SpeedTable; checked, and used for nothing else
};

struct SpeedTableRow {
  int32_t baud;
  uint16_t index;
};
extern const SpeedTableRow SpeedTable[5];

// Reads a decimal operand as strtol does, except that the 32-bit value
// wraps instead of saturating.
int32_t ParseNumber(const char* text);

// Scans the command line into *settings: 0, or 1 after saying why not.
int ScanCommandLine(int argc, char** argv, RunSettings* settings);

// The whole program: returns its exit status.
int RunPicpull(int argc, char** argv);
