// How much machine time a run against the simulated camera may take at
// most, from the program's own bounds: every read gives up after about two
// seconds of silence, the line settles before the exchange after it for at
// most two more, a wake-up gives up after about two seconds without a NAK,
// the speed switch has ten attempts, the page count ten tries, and a range
// download ten passes. A run that goes past this waited where nothing
// allows it to.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace soak {

struct BudgetInput {
  bool thumbnails = false;       // -T
  uint32_t baud = 57600;         // the program's link speed
  int64_t stepUs = 20'000;       // the program's pause between protocol steps
  uint32_t packet = 2048;        // the camera's payload bytes per data packet
  std::vector<uint64_t> objects;  // the sizes of everything the run may fetch
  uint32_t late = 0;             // answers that come late (fault=late firings)
  int64_t latencyUs = 0;         // the camera's turnaround before each answer
};

// The longest the line may stay quiet in a run. A read gives up after 36
// BIOS ticks of silence (under 2.03 s however the ticks fall); around one
// exchange there are at most five step pauses of up to 30 ms (the four of
// a data packet, after its characters arrived whole, and one after the
// read); before the next exchange the line must then stay quiet for 18
// more ticks (under 989 ms), since the answer given up on may still come;
// then the 2 ms before a byte. Nothing in the program waits longer.
inline constexpr int64_t kLongestSilenceUs = 2'032'000 + 5 * 30'000 + 989'000 + 3'000;

inline int64_t MachineTimeBudgetUs(const BudgetInput& in) {
  // 36 BIOS ticks of silence, plus one tick of granularity and slack.
  constexpr int64_t kRead = 2'100'000;
  // A byte sent: the 2 ms pause and at most one character time at 19200.
  constexpr int64_t kByteOut = 2'600;
  // Letting the line settle before an exchange: dropping what comes until
  // it is quiet, 36 ticks at most.
  constexpr int64_t kSettle = kRead;
  // Settling, 36 ticks of wake bytes, then one more cycle whose read may
  // wait.
  const int64_t wake = kSettle + 2'100'000 + kByteOut + in.stepUs + in.latencyUs + kRead;
  // Settling, a request of up to 12 bytes, its pauses, a read, an ACK.
  const int64_t exchange = kSettle + 13 * kByteOut + 3 * in.stepUs + in.latencyUs + kRead;
  const int64_t charUs = 10'000'000 / in.baud + 1;
  auto data = [&](uint64_t size) {
    const int64_t packets = std::max<int64_t>(1, static_cast<int64_t>((size + in.packet - 1) / in.packet));
    return packets * (5 * in.stepUs + kByteOut + in.latencyUs + 6 * charUs) + static_cast<int64_t>(size) * charUs +
           kRead;
  };
  const uint64_t largest = in.objects.empty() ? 0 : *std::max_element(in.objects.begin(), in.objects.end());

  // The speed switch, and the one wake byte at the target speed its second
  // attempt may send first, with its wait and the quiet after it.
  int64_t total = 10 * (2 * wake + 2 * exchange) + exchange;
  if (in.thumbnails) {
    // Status, count (read twice when its checksum is wrong) and status
    // again, the closing speed request; per thumbnail its select, size
    // (read twice at most), data and status; one more for a picture
    // beyond the card, which has no size and ends the run.
    total += 5 * exchange;
    auto one = [&](uint64_t size) { return 4 * exchange + 8 * kByteOut + in.stepUs + data(size); };
    for (uint64_t size : in.objects) total += one(size);
    total += one(0);
  } else {
    // Ten tries of the page count, each read twice at most (a reply whose
    // checksum is wrong is asked again); per picture its wake-up, speed,
    // status and size (each read twice at most), select, data and closing
    // speed request; nine failed attempts of the largest, and one of a
    // picture beyond the card.
    total += 20 * exchange;
    auto one = [&](uint64_t size) { return wake + 7 * exchange + 8 * kByteOut + in.stepUs + data(size); };
    for (uint64_t size : in.objects) total += one(size);
    total += 9 * one(largest) + one(0);
    // A wake-up without an answer waits for a late one, then looks for the
    // camera at 19200 baud with one more speed switch, at most once per
    // pass.
    total += 10 * (kSettle + 2 * wake + 2 * exchange);
  }
  // A late answer can keep one read waiting for it.
  total += static_cast<int64_t>(in.late) * 2'600'000;
  return total + total / 4 + 1'000'000;
}

}  // namespace soak
