/*
 * Resolves the requested range against the camera's picture count, then fetches it one picture at
 * a time. A failed picture ends the pass, and the next pass resumes there.
 */
#include "app/range.h"

#include <cstdio>

#include "camera/pictures.h"
#include "serial/port.h"

namespace {
constexpr uint32_t kPasses = 10;
}

void GetPictureRange(int16_t port, int32_t start, int32_t end) {
  int32_t pages = GetNumberOfPages(port);
  fprintf(stdout, "This Camedia has %ld pages \n", static_cast<long>(pages));
  if (pages > kMaxPictures) {
    fprintf(stderr, "Only the first %ld pictures can be fetched\n", static_cast<long>(kMaxPictures));
    pages = kMaxPictures;
  }

  // With 20 pictures, a start of -5 becomes 15, so the default end fetches the last five.
  if (end < 0) end = end + pages;
  if (start < 0) start = start + pages;
  if (end == kEndOfCamera) end = pages;
  // More of the last pictures asked for than there are: all of them.
  if (start < 0) start = 0;

  if (start > pages) {
    FailRun(port, "start %ld is larger than all pages %ld", static_cast<long>(start), static_cast<long>(pages));
  }
  // With pages capped above, this also keeps the 16-bit index from overflowing.
  if (end > pages) {
    FailRun(port, "end %ld is larger than all pages %ld", static_cast<long>(end), static_cast<long>(pages));
  }

  for (uint32_t pass = 0; pass < kPasses; ++pass) {
    if (pass != 0) fputs("Retry GetAPicture\n", stderr);
    int16_t i = static_cast<int16_t>(start);
    while (static_cast<int32_t>(i) < end) {
      fprintf(stdout, "%03d / %03ld ", static_cast<int16_t>(i + 1), static_cast<long>(pages));
      if (GetAPicture(port, i) == -1) {
        // Pictures already fetched are not repeated, but progress does not renew the budget of
        // passes.
        start = i;
        break;
      }
      i = static_cast<int16_t>(i + 1);
    }
    if (static_cast<int32_t>(i) == end) return;
  }
  FailRun(port, "Cannot get picture \nAbort \n");
}
