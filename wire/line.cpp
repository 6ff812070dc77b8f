#include "wire/line.h"

namespace wire {

Nanos CharacterTime(uint32_t baud, uint8_t format) {
  if (baud == 0) return kNever;
  // Counted in half bits, for the 1.5 stop bits of a 5-bit character.
  const int data = 5 + (format & 0x03);
  const int parity = (format & 0x08) ? 1 : 0;
  const int stopHalves = (format & 0x04) ? (data == 5 ? 3 : 4) : 2;
  const int64_t halves = 2 * (1 + data + parity) + stopHalves;
  return halves * 1'000'000'000LL / (2 * static_cast<int64_t>(baud));
}

WireChar Garble(const WireChar& c) {
  // A receiver at the wrong speed samples the wrong bit cells: a faster
  // sender's bits run together, a slower sender's bits are seen several
  // times. What it frames is some other byte, and the stop bit it expects
  // is not where it looks.
  WireChar g = c;
  g.value = static_cast<uint8_t>(((c.value << 3) | (c.value >> 5)) ^ 0x5A ^ (c.baud >> 8));
  g.framingError = true;
  return g;
}

}  // namespace wire
