#include "tests/system/soak/case.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/budget.h"
#include "tests/support/programs.h"

namespace soak {
namespace {

// splitmix64: every choice of a run follows from its seed.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // From lo to hi, both included.
  int64_t Between(int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(Next() % static_cast<uint64_t>(hi - lo + 1));
  }
  bool Chance(int percent) { return Between(1, 100) <= percent; }
  // From min to max, spread evenly over the powers of two: as many small
  // sizes as large ones.
  uint64_t Size(uint64_t min, uint64_t max) {
    int lo = 0, hi = 0;
    while ((2ull << lo) <= min) ++lo;
    while ((2ull << hi) <= max) ++hi;
    const uint64_t low = 1ull << Between(lo, hi);
    return std::clamp<uint64_t>(low + Next() % low, min, max);
  }

 private:
  uint64_t state_;
};

const Program kPrograms[] = {
    {testing_support::kPicpull57, 57600, 20'000},
    {testing_support::kPicpull115, 115200, 20'000},
    {testing_support::kPicpull38, 38400, 30'000},
};

std::string Bytes(Random& r, uint64_t n) {
  std::string b(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = r.Next();
    for (size_t j = 0; j < 8 && i + j < n; ++j) b[i + j] = static_cast<char>(v >> (8 * j));
  }
  return b;
}

uint64_t Packets(uint64_t size, uint32_t packet) { return std::max<uint64_t>(1, (size + packet - 1) / packet); }

std::string DrawFault(Random& r, const Case& c, uint32_t* late) {
  const int n = static_cast<int>(c.pictures.size());
  // Mostly the objects the run fetches, sometimes the others.
  const bool thumb = c.thumbnailMode ? r.Chance(90) : r.Chance(10);
  const int p = static_cast<int>(r.Between(1, n));
  const std::string tp = (thumb ? "t" : "") + std::to_string(p);
  const uint64_t size = (thumb ? c.thumbnails : c.pictures)[p - 1].size();
  const uint64_t packets = Packets(size, c.packet);
  // The first and the last packet often, any other one else.
  const uint64_t k = r.Chance(30)   ? 1
                     : r.Chance(30) ? packets
                                    : static_cast<uint64_t>(r.Between(1, static_cast<int64_t>(packets)));
  const std::string packet = tp + "." + std::to_string(k);
  const uint32_t times = r.Chance(80) ? 1 : static_cast<uint32_t>(r.Between(2, 10));
  const std::string x = times > 1 ? "x" + std::to_string(times) : "";

  // The kinds, by weight. A deaf camera ends every run at the speed
  // switch, so it comes rarely.
  static const std::pair<const char*, int> kKinds[] = {
      {"drop", 30}, {"dup", 20},   {"garbage", 20}, {"reset", 10}, {"late", 20}, {"checksum", 20},
      {"silent", 10}, {"sizetype", 10}, {"sizevalue", 10}, {"replysum", 5}, {"wake", 10}, {"count", 10},
      {"deaf", 2}};
  int total = 0;
  for (const auto& [name, weight] : kKinds) total += weight;
  int pick = static_cast<int>(r.Between(1, total));
  std::string kind;
  for (const auto& [name, weight] : kKinds) {
    if (kind.empty() && (pick -= weight) <= 0) kind = name;
  }
  if (kind == "checksum" || kind == "silent") return kind + ":" + packet + x;
  if (kind == "sizetype" || kind == "sizevalue") return kind + ":" + tp + x;
  if (kind == "replysum") return "replysum:bad";
  if (kind == "wake") return "wake:" + std::to_string(r.Between(1, 5));
  if (kind == "count") {
    // Around the card's count, or past what the 16-bit index can walk.
    static const uint32_t kLarge[] = {32767, 32768, 65536, 65537, 4294967295u};
    return "count:" + std::to_string(r.Chance(80) ? r.Between(0, n + 3) : kLarge[r.Between(0, 4)]);
  }
  if (kind == "deaf") return "deaf";

  std::string where;
  switch (r.Between(0, 9)) {
    case 0: where = "select:" + std::to_string(p); break;
    case 1: where = "size:" + tp; break;
    case 2: where = "count"; break;
    case 3: where = "nak:" + std::to_string(r.Between(1, 2 * n + 4)); break;
    case 4: where = "speed:" + std::to_string(r.Between(1, 2 * n + 3)); break;
    case 5: where = "close:" + tp; break;
    case 6: where = "status:" + std::to_string(r.Between(1, 3 * n + 3)); break;
    default: where = packet; break;
  }
  if ((kind == "drop" || kind == "dup" || kind == "garbage") && r.Chance(30))
    where += "@" + std::to_string(r.Between(0, 12));
  if (kind == "late") *late += times;
  return kind + ":" + where + x;
}

// A count past the card has the program fetch the camera's empty pictures
// beyond it, up to 32767 of them: hours of machine time, minutes of a
// sanitizer's. Such a run keeps its count, which the program caps with its
// message, but fetches no further than two past the card (-t), and a
// thumbnail download, which has no range, is given a count it can walk.
void BoundTheWalk(Case* c) {
  const int n = static_cast<int>(c->pictures.size());
  for (std::string& f : c->faults) {
    if (f.rfind("count:", 0) != 0 || std::strtoull(f.c_str() + 6, nullptr, 10) <= static_cast<uint64_t>(n + 3))
      continue;
    if (c->thumbnailMode) {
      f = "count:" + std::to_string(n + 3);
      continue;
    }
    std::vector<std::string> args;
    for (size_t i = 0; i + 1 < c->args.size(); i += 2)
      if (c->args[i] != "-t") args.insert(args.end(), {c->args[i], c->args[i + 1]});
    args.insert(args.end(), {"-t", std::to_string(n + 2)});
    c->args = args;
  }
}


}  // namespace

Case Draw(uint64_t seed) {
  Random r(seed);
  Case c;
  c.seed = seed;
  // Tiny packets make many of them: then a small card.
  c.packet = static_cast<uint32_t>(r.Chance(5) ? r.Between(1, 15) : r.Size(16, 65535));
  const uint64_t largest = c.packet < 64 ? 8192 : 200 * 1024;
  c.latencyMs = r.Chance(80) ? 0 : static_cast<uint32_t>(r.Between(1, 100));
  const int n = static_cast<int>(r.Between(1, 8));
  for (int i = 0; i < n; ++i) {
    c.pictures.push_back(Bytes(r, r.Size(1, largest)));
    c.thumbnails.push_back(Bytes(r, r.Size(1, 8192)));
  }
  c.program = &kPrograms[r.Between(0, 2)];
  c.thumbnailMode = r.Chance(30);
  if (c.thumbnailMode) {
    c.args = {"-T"};
  } else {
    auto number = [&] { return std::to_string(r.Between(-(n + 2), n + 2)); };
    switch (r.Between(0, 9)) {
      case 0: case 1: case 2: case 3: break;
      case 4: case 5: c.args = {"-f", number()}; break;
      case 6: case 7: c.args = {"-t", number()}; break;
      default: c.args = {"-f", number(), "-t", number()}; break;
    }
  }
  const int faults = static_cast<int>(r.Between(0, 3));
  for (int i = 0; i < faults; ++i) c.faults.push_back(DrawFault(r, c, &c.late));
  if (r.Chance(50)) {
    // m x 10^-e, from 1e-7 to 9e-3 per character.
    c.noise = std::to_string(r.Between(1, 9)) + "e-" + std::to_string(r.Between(3, 7));
  }
  if (r.Chance(40)) {
    c.oldNumber = static_cast<int>(r.Between(1, n + 1));
    c.oldContent = "an older file of the user's, " + std::to_string(seed);
  }
  BoundTheWalk(&c);
  return c;
}

std::string FileName(bool thumbnails, int number) {
  char name[32];
  snprintf(name, sizeof name, thumbnails ? "thumb%03d.jpg" : "pic%05d.jpg", number);
  return name;
}

int NumberOf(bool thumbnails, const std::string& name) {
  int number = 0, end = 0;
  const char* format = thumbnails ? "thumb%d.jpg%n" : "pic%d.jpg%n";
  if (sscanf(name.c_str(), format, &number, &end) != 1 || static_cast<size_t>(end) != name.size() || number < 1 ||
      name != FileName(thumbnails, number))
    return 0;
  return number;
}

uint64_t AnnouncedCount(const Case& c) {
  uint64_t count = c.pictures.size();
  for (const std::string& f : c.faults)
    if (f.rfind("count:", 0) == 0) count = std::strtoull(f.c_str() + 6, nullptr, 10);
  return count;
}

int64_t BudgetUs(const Case& c, uint64_t announced) {
  soak::BudgetInput budget;
  budget.thumbnails = c.thumbnailMode;
  budget.baud = c.program->baud;
  budget.stepUs = c.program->stepUs;
  budget.packet = c.packet;
  for (const std::string& b : c.thumbnailMode ? c.thumbnails : c.pictures) budget.objects.push_back(b.size());
  const uint64_t walked = std::min<uint64_t>(c.thumbnailMode ? announced : announced & 0xFFFF, 32767);
  if (walked > budget.objects.size()) budget.objects.resize(walked, 0);
  budget.late = c.late;
  budget.latencyUs = c.latencyMs * 1000;
  return soak::MachineTimeBudgetUs(budget);
}

std::string CameraOptions(const Case& c, const std::string& root) {
  std::string o = "card=" + root + "/card,packet=" + std::to_string(c.packet) + ",seed=" + std::to_string(c.seed) +
                  ",log=" + root + "/camera.log";
  if (c.latencyMs) o += ",latency=" + std::to_string(c.latencyMs);
  if (!c.noise.empty()) o += ",noise=" + c.noise;
  for (const std::string& f : c.faults) o += ",fault=" + f;
  return o;
}

std::string Command(const Case& c, const std::string& root) {
  std::string command = "cd " + root + "/work && PICPULL_COM1=camera PICPULL_CAMERA='" + CameraOptions(c, root) +
                        "' PICPULL_TRACE=../trace " + c.program->path;
  for (const std::string& a : c.args) command += " " + a;
  return command;
}

}  // namespace soak
