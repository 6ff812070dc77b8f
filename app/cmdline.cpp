/*
 * Turns the arguments into a RunSettings, then runs one camera session from it. Scanning comes
 * first, so a bad option returns 1 before the port is opened. Options left out keep the defaults
 * of RunSettings, and limits that depend on the picture count are left to GetPictureRange.
 */
#include "app/cmdline.h"

#include <cstdio>

#include "app/range.h"
#include "build/config.h"
#include "camera/link.h"
#include "camera/thumbnails.h"
#include "platform/process.h"
#include "serial/port.h"

const SpeedTableRow SpeedTable[5] = {{9600, 0}, {19200, 1}, {38400, 2}, {57600, 3}, {115200, 4}};

int32_t ParseNumber(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint32_t value = 0;
  // Unsigned arithmetic makes the wrap well defined: 4294967297 reads as 1. Reading stops at the
  // first non-digit, so "12x" gives 12 and "abc" gives 0.
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

int ScanCommandLine(int argc, char** argv, RunSettings* s) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-') break;
    const char letter = arg[1];
    if (letter == 'T') {
      s->thumbnails = true;
      continue;
    }
    if (letter != 'f' && letter != 't' && letter != 's') {
      fprintf(stderr, "not supported option %s \n", arg);
      fprintf(stderr, build::kUsageLine, argv[0]);
      return 1;
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "-%c option needs operand number \n", letter);
      return 1;
    }
    // Taking the operand here keeps the loop from reading the -5 of "-f -5" as an option.
    const char* operand = argv[++i];
    const int32_t number = ParseNumber(operand);
    if (letter == 'f') {
      // Turns a 1-based number into an index. The end needs no such shift, being exclusive: -f 3
      // -t 5 fetches indexes 2, 3 and 4.
      s->start = number > 0 ? number - 1 : number;
    } else if (letter == 't') {
      s->end = number;
    } else {
      const SpeedTableRow* row = nullptr;
      for (const SpeedTableRow& r : SpeedTable) {
        if (r.baud == number) {
          row = &r;
          break;
        }
      }
      if (!row) {
        fprintf(stderr, "speed %s not support\n", operand);
        return 1;
      }
      s->speedIndex = row->index;
    }
  }
  // A negative end cannot be compared until the picture count is known.
  if (s->start > s->end && s->end > 0) {
    fprintf(stderr, "start page %ld must be smaller than end page %ld\n", static_cast<long>(s->start),
            static_cast<long>(s->end));
    return 1;
  }
  return 0;
}

int RunPicpull(int argc, char** argv) {
  RunSettings settings;
  if (ScanCommandLine(argc, argv, &settings) != 0) return 1;
  if (OpenPort(1) != 0) return 1;
  InitializeCamedia(0);
  if (settings.thumbnails) {
    GetAllThumbnails(0);
  } else {
    GetPictureRange(0, settings.start, settings.end);
  }
  ClosePort(0);
  return 0;
}
