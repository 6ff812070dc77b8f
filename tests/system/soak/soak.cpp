// A seeded soak of the three programs against the simulated camera, in
// virtual time: each run draws a card (one to eight blobs of 1 byte to
// 200 KiB, with thumbnails), a packet size, a program, a mode (a range of
// pictures or every thumbnail) and a script of faults and line noise, runs
// the program as a process in a fresh folder and checks what it leaves:
//
//   - it ends by itself, with status 0, 1 or 3, and no sanitizer report;
//   - a status 1 or 3 comes with a message the program gives for it;
//   - every file holds its picture (or thumbnail) byte for byte, exists
//     only if the run reported it stored, and nothing else is left, no
//     temporary file and no older file changed unless replaced whole;
//   - a run that completes a range stores every picture it was asked for;
//   - its machine time stays within what the program's bounds allow.
//
// Damage the protocol cannot see (noise that leaves a packet's checksum
// matching, or changes a register reply's value and its checksum so that
// they agree) is told apart, from the camera's own log, and counted on
// its own: the program is not at fault there. A size reply whose value
// noise changed under a checksum that no longer matches is read again:
// the runs that met one are counted apart, and a file of the wrong
// length after one is a violation like any other.
//
//   soak [--runs N] [--seed S] [--jobs J] [--verbose] [--keep]
//
// Run i uses seed S + i; `soak --runs 1 --seed X` repeats the run of seed X.
// J runs go on at a time. --verbose reports every run, not only the
// violations; --keep keeps every run's folder, not only a violation's.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/budget.h"
#include "tests/support/programs.h"
#include "tests/support/run_program.h"
#include "tests/support/trace.h"

namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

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

struct Program {
  std::string path;
  uint32_t baud;
  int64_t stepUs;
};

const Program kPrograms[] = {
    {testing_support::kPicpull57, 57600, 20'000},
    {testing_support::kPicpull115, 115200, 20'000},
    {testing_support::kPicpull38, 38400, 30'000},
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

// The number of the picture or thumbnail a file name stands for; 0 for
// any other name.
int NumberOf(bool thumbnails, const std::string& name) {
  int number = 0, end = 0;
  const char* format = thumbnails ? "thumb%d.jpg%n" : "pic%d.jpg%n";
  if (sscanf(name.c_str(), format, &number, &end) != 1 || static_cast<size_t>(end) != name.size() || number < 1 ||
      name != FileName(thumbnails, number))
    return 0;
  return number;
}

// How many pictures the camera says it holds, by its count fault (the
// last one counts); the card's own count without one.
uint64_t AnnouncedCount(const Case& c) {
  uint64_t count = c.pictures.size();
  for (const std::string& f : c.faults)
    if (f.rfind("count:", 0) == 0) count = std::strtoull(f.c_str() + 6, nullptr, 10);
  return count;
}

// The machine time a run may take: what its card takes, and the empty
// objects of the pictures beyond the card that the count it announced (or
// its count fault) has it fetch, as many as the program walks.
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

// -- Running a program ---------------------------------------------------

bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  bool timedOut = false;
  std::string out, err;
  int64_t lastUs = -1;   // machine time of the last character on the wire
  int64_t silenceUs = 0;  // the longest time without a character on the wire
  std::vector<std::string> badTraceLines;  // lines of the trace that are no character on the wire
};

// Runs the program with its line trace on a pipe, keeping only the times
// it needs: a long run's trace is tens of megabytes.
Outcome Spawn(const Case& c, const std::string& root, int64_t timeoutMs) {
  Outcome o;
  testing_support::TraceTiming timing;
  testing_support::TraceStream trace([&](const testing_support::TraceChar& ch) { timing.Add(ch); },
                                     [&](const std::string& line) { o.badTraceLines.push_back(line); });
  testing_support::RunOptions options;
  options.dir = root + "/work";
  options.env = {{"PICPULL_COM1", "camera"}, {"PICPULL_CAMERA", CameraOptions(c, root)}};
  options.timeoutSeconds = static_cast<int>((timeoutMs + 999) / 1000);
  options.trace = [&](const char* data, size_t size) { trace.Feed(data, size); };
  const testing_support::RunResult r = testing_support::RunProgram(c.program->path, c.args, options);
  o.status = r.status;
  o.timedOut = r.timedOut;
  o.out = r.out;
  o.err = r.err;
  o.lastUs = timing.lastUs;
  o.silenceUs = timing.longestSilenceUs;
  if (!trace.Rest().empty() && !r.timedOut) o.badTraceLines.push_back(trace.Rest());
  return o;
}

// -- Checking a run ------------------------------------------------------

// What the camera's log says noise did that the program cannot notice, per
// object ("picture 3", "thumbnail 3"): the packets it damaged under a
// matching checksum, and the sizes a size reply changed to under one;
// and how many size replies it changed under a checksum that no longer
// matches.
struct Unnoticeable {
  std::map<std::string, std::set<uint64_t>> packets;
  std::map<std::string, std::set<uint64_t>> sizes;
  uint64_t sizesAskedAgain = 0;
};

Unnoticeable ReadCameraLog(const std::string& path) {
  Unnoticeable u;
  std::istringstream log(ReadFile(path));
  for (std::string line; std::getline(log, line);) {
    unsigned long long k = 0, from = 0, to = 0, number = 0;
    char what[16];
    if (sscanf(line.c_str(), "%*d note: noise damages data packet %llu of %15s %llu under a matching checksum", &k,
               what, &number) == 3)
      u.packets[std::string(what) + " " + std::to_string(number)].insert(k);
    else if (sscanf(line.c_str(), "%*d note: noise changes the value of the size reply of %15s %llu from %llu to %llu",
                    what, &number, &from, &to) == 4) {
      if (line.find(": the checksum still matches") != std::string::npos)
        u.sizes[std::string(what) + " " + std::to_string(number)].insert(to);
      else
        ++u.sizesAskedAgain;
    }
  }
  return u;
}

// Whether a file that differs from its object is explained by what the
// camera logged: damaged packets where it differs, or a size reply that,
// under a checksum that still matched, shrank the object to a prefix.
bool Explained(const Unnoticeable& u, const std::string& object, const std::string& file, const std::string& card,
               uint32_t packet) {
  if (auto s = u.sizes.find(object); s != u.sizes.end() && s->second.count(file.size()) &&
                                     file.size() < card.size() && card.compare(0, file.size(), file) == 0)
    return true;
  auto p = u.packets.find(object);
  if (p == u.packets.end() || file.size() != card.size()) return false;
  for (size_t i = 0; i < file.size(); ++i)
    if (file[i] != card[i] && !p->second.count(i / packet + 1)) return false;
  return true;
}

// The names the run reported as stored: each " -> NAME" line.
std::set<std::string> Reported(const std::string& out) {
  std::set<std::string> names;
  for (size_t at = out.find(" -> "); at != std::string::npos; at = out.find(" -> ", at + 4)) {
    size_t b = at + 4;
    while (b < out.size() && out[b] == ' ') ++b;
    const size_t e = out.find('\n', b);
    if (e != std::string::npos) names.insert(out.substr(b, e - b));
  }
  return names;
}

// The 1-based pictures a completed range run must have stored, from the
// count it announced and its options, as the program normalises them.
bool Requested(const Case& c, const std::string& out, std::vector<int>* numbers) {
  long pages = 0;
  const size_t at = out.find("This Camedia has ");
  if (at == std::string::npos || sscanf(out.c_str() + at, "This Camedia has %ld pages", &pages) != 1) return false;
  int64_t start = 0, end = 65535;
  for (size_t i = 0; i + 1 < c.args.size(); i += 2) {
    const int64_t v = std::atoll(c.args[i + 1].c_str());
    if (c.args[i] == "-f") start = v > 0 ? v - 1 : v;
    if (c.args[i] == "-t") end = v;
  }
  pages = std::min<long>(pages, 32767);
  if (end < 0) end += pages;
  if (start < 0) start += pages;
  if (end == 65535) end = pages;
  if (start < 0) start = 0;
  for (int64_t i = start; i < end; ++i) numbers->push_back(static_cast<int>(i + 1));
  return true;
}

enum class Verdict { kCompleted, kFailedAsSpecified, kViolation, kUnnoticeable };

struct Checked {
  Verdict verdict = Verdict::kCompleted;
  std::vector<std::string> problems;
  bool sizeAskedAgain = false;  // noise spoiled a size reply's checksum
};

Checked Check(const Case& c, const std::string& root, const Outcome& o, int64_t budgetUs) {
  Checked k;
  auto problem = [&](const std::string& p) { k.problems.push_back(p); };
  bool unnoticeable = false;

  if (o.timedOut) problem("did not end: killed after its time");
  if (o.status != 0 && o.status != 1 && o.status != 3) problem("status " + std::to_string(o.status));
  for (const char* report : {"runtime error", "AddressSanitizer", "LeakSanitizer"})
    if (o.err.find(report) != std::string::npos) problem(std::string("sanitizer report: ") + report);

  static const char* const kEndings[] = {
      "Cannot Initialize Camedia \nAbort\n", "Cannot Get Number Of Pages \nAbort\n", "Cannot get picture \nAbort \n",
      "Error reading \n", "Packet Head read error \n"};
  if (o.status == 1) {
    // One of the program's endings, or a range it refused: before the
    // camera is asked (the options), or against the count it announced
    // (that message has no line end, and may follow a "Retry:").
    auto refusedRange = [&](const char* which) {
      const size_t at = o.err.rfind(which);
      long a = 0, b = 0;
      int end = 0;
      return at != std::string::npos &&
             sscanf(o.err.c_str() + at + strlen(which), " %ld is larger than all pages %ld%n", &a, &b, &end) == 2 &&
             at + strlen(which) + static_cast<size_t>(end) == o.err.size();
    };
    long a = 0, b = 0;
    const bool known =
        std::any_of(std::begin(kEndings), std::end(kEndings), [&](const char* e) { return EndsWith(o.err, e); }) ||
        refusedRange("start") || refusedRange("end") ||
        sscanf(o.err.c_str(), "start page %ld must be smaller than end page %ld\n", &a, &b) == 2;
    if (!known) problem("status 1 without a message the program gives for it");
  }
  if (o.status == 3) {
    // Only a size of 2 GiB or more (negative as the program reads it),
    // which cannot be reserved.
    long size = 1;
    const size_t at = o.out.rfind("size = ");
    if (at == std::string::npos || sscanf(o.out.c_str() + at, "size = %ld", &size) != 1 || size >= 0) {
      problem("status 3 without a negative size");
    } else {
      char named[160];
      snprintf(named, sizeof named,
               "The camera reports a size of %lu bytes, more than picpull can hold (2 GiB)\n"
               "Abnormal program termination\n",
               static_cast<unsigned long>(static_cast<uint32_t>(size)));
      if (!EndsWith(o.err, named)) problem("status 3 without the size the camera reported");
    }
  }

  // The retry budgets: ten attempts of the speed switch, ten tries of the
  // page count, ten passes of a range.
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = o.err.find(what); at != std::string::npos; at = o.err.find(what, at + what.size())) ++n;
    return n;
  };
  for (const char* retry : {"Retry:", "Retry Get Number Of Pages ..", "Retry GetAPicture\n"})
    if (count(retry) > 9) problem(std::to_string(count(retry)) + " times \"" + retry + "\", beyond its budget");

  // The files.
  const std::vector<std::string>& card = c.thumbnailMode ? c.thumbnails : c.pictures;
  const std::set<std::string> reported = Reported(o.out);
  const Unnoticeable u = ReadCameraLog(root + "/camera.log");
  k.sizeAskedAgain = u.sizesAskedAgain > 0;
  std::set<std::string> present;
  if (DIR* d = opendir((root + "/work").c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") present.insert(name);
    }
    closedir(d);
  }
  for (const std::string& name : present) {
    if (name[0] == '.') {
      problem("temporary file left: " + name);
      continue;
    }
    const int number = NumberOf(c.thumbnailMode, name);
    const std::string content = ReadFile(root + "/work/" + name);
    if (number != 0 && number == c.oldNumber && content == c.oldContent) {
      if (reported.count(name)) problem(name + " reported stored, and the older file is still there");
      continue;
    }
    // The camera gives a picture beyond its card (a count it misreports)
    // the size 0: an empty file.
    if (number > static_cast<int>(card.size()) && content.empty() && reported.count(name)) continue;
    if (number == 0 || number > static_cast<int>(card.size())) {
      problem("a file for nothing on the card: " + name);
      continue;
    }
    if (!reported.count(name)) problem(name + " there without being reported stored");
    if (content != card[number - 1]) {
      const std::string object = (c.thumbnailMode ? "thumbnail " : "picture ") + std::to_string(number);
      if (Explained(u, object, content, card[number - 1], c.packet))
        unnoticeable = true;
      else
        problem(name + " differs from the card (" + std::to_string(content.size()) + " bytes, the card's " +
                std::to_string(card[number - 1].size()) + ")");
    }
  }
  for (const std::string& name : reported)
    if (!present.count(name)) problem(name + " reported stored and missing");

  if (o.status == 0 && !c.thumbnailMode) {
    std::vector<int> numbers;
    if (!Requested(c, o.out, &numbers)) problem("completed without announcing the count");
    for (int n : numbers)
      if (!reported.count(FileName(false, n))) problem("completed without storing picture " + std::to_string(n));
  }

  if (o.lastUs < 0 && !o.timedOut && o.err.find("must be smaller") == std::string::npos)
    problem("no trace of the run");
  if (!o.badTraceLines.empty()) problem("the trace has a line that is no character on the wire: " + o.badTraceLines[0]);
  if (o.silenceUs > soak::kLongestSilenceUs)
    problem("the line stayed quiet for " + std::to_string(o.silenceUs / 1000) + " ms, longer than any wait allows");
  if (o.lastUs > budgetUs)
    problem("machine time " + std::to_string(o.lastUs / 1000) + " ms, beyond the " + std::to_string(budgetUs / 1000) +
            " ms its bounds allow");

  if (!k.problems.empty()) k.verdict = Verdict::kViolation;
  else if (unnoticeable) k.verdict = Verdict::kUnnoticeable;
  else k.verdict = o.status == 0 ? Verdict::kCompleted : Verdict::kFailedAsSpecified;
  return k;
}

// -- One run, and the pool that runs them ---------------------------------

// A fresh folder for one run. Every picture stored is synced to the disk,
// and a misreported count has the program store thousands of empty ones:
// where the host keeps a file system in memory (/dev/shm), the runs go
// there, since the soak checks what is stored, not that it would outlive
// a power loss.
std::string RunFolder() {
  static const bool inMemory = access("/dev/shm", W_OK | X_OK) == 0;
  if (!inMemory) return testing_support::MakeTempDir();
  std::string t = "/dev/shm/picpull-soak-XXXXXX";
  return mkdtemp(t.data()) ? t : testing_support::MakeTempDir();
}

Checked RunOne(uint64_t seed, bool verbose, bool keep) {
  const Case c = Draw(seed);
  const std::string root = RunFolder();
  mkdir((root + "/card").c_str(), 0755);
  mkdir((root + "/card/thumbs").c_str(), 0755);
  mkdir((root + "/work").c_str(), 0755);
  for (size_t i = 0; i < c.pictures.size(); ++i) {
    char name[32];
    snprintf(name, sizeof name, "IMG_%04zu.JPG", i + 1);
    WriteFile(root + "/card/" + name, c.pictures[i]);
    WriteFile(root + "/card/thumbs/" + name, c.thumbnails[i]);
  }
  if (c.oldNumber) WriteFile(root + "/work/" + FileName(c.thumbnailMode, c.oldNumber), c.oldContent);

  int64_t budgetUs = BudgetUs(c, AnnouncedCount(c));
  // Virtual time runs far faster than real time, under sanitizers too:
  // a run still going after a fiftieth of its machine time is stuck.
  const Outcome o = Spawn(c, root, 30'000 + budgetUs / 50'000);
  // Noise may have changed the count it announced.
  unsigned long announced = 0;
  const size_t at = o.out.find(c.thumbnailMode ? " pages \n" : "This Camedia has ");
  if (at != std::string::npos &&
      (c.thumbnailMode ? sscanf(o.out.c_str() + o.out.rfind('\n', at) + 1, "%lu", &announced)
                       : sscanf(o.out.c_str() + at, "This Camedia has %lu", &announced)) == 1)
    budgetUs = std::max(budgetUs, BudgetUs(c, announced));
  const Checked k = Check(c, root, o, budgetUs);

  static const char* const kNames[] = {"completed", "failed as specified", "VIOLATION",
                                       "damage the protocol lets through"};
  if (k.verdict == Verdict::kViolation || verbose) {
    std::string report = "soak: seed " + std::to_string(seed) + ": " + kNames[static_cast<int>(k.verdict)] +
                         ", status " + std::to_string(o.status) + ", machine time " + std::to_string(o.lastUs / 1000) +
                         " ms of " + std::to_string(budgetUs / 1000) + ", longest silence " +
                         std::to_string(o.silenceUs / 1000) + " ms\n";
    // How the run ended, in its own words: the last message it wrote.
    std::string last = o.err.substr(0, o.err.find_last_not_of('\n') + 1);
    const size_t from = last.find_last_of('\n', last.rfind("Abort") == std::string::npos ? std::string::npos
                                                                                         : last.rfind("Abort") - 2);
    last = from == std::string::npos ? last : last.substr(from + 1);
    for (char& ch : last) ch = ch == '\n' ? '|' : ch;
    if (!last.empty()) report += "  ended: " + last + "\n";
    for (const std::string& p : k.problems) report += "  " + p + "\n";
    if (k.verdict == Verdict::kViolation || keep) report += "  folder kept: " + root + "\n";
    report += "  " + Command(c, root) + "\n";
    if (k.verdict == Verdict::kViolation) report += "  again: soak --runs 1 --seed " + std::to_string(seed) + "\n";
    (void)!write(2, report.data(), report.size());
  }
  if (k.verdict != Verdict::kViolation && !keep) testing_support::RemoveTree(root);
  return k;
}

struct Counts {
  uint64_t verdicts[4] = {};
  uint64_t sizeAskedAgain = 0;
};

}  // namespace

int main(int argc, char** argv) {
  uint64_t runs = 200, seed = 1;
  long jobs = std::min<long>(4, sysconf(_SC_NPROCESSORS_ONLN));
  bool verbose = false, keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool value = i + 1 < argc;
    if (a == "--runs" && value) runs = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--seed" && value) seed = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--jobs" && value) jobs = std::max(1L, std::strtol(argv[++i], nullptr, 10));
    else if (a == "--verbose") verbose = true;
    else if (a == "--keep") keep = true;
    else {
      fprintf(stderr, "usage: soak [--runs N] [--seed S] [--jobs J] [--verbose] [--keep]\n");
      return 2;
    }
  }

  // Worker w takes runs w, w + jobs, ...; each runs its programs one at a
  // time and hands back its counts through a pipe.
  std::vector<std::pair<pid_t, int>> workers;
  for (long w = 0; w < jobs && static_cast<uint64_t>(w) < runs; ++w) {
    int p[2];
    if (pipe(p) != 0) return 2;
    const pid_t pid = fork();
    if (pid == 0) {
      close(p[0]);
      Counts counts;
      for (uint64_t i = static_cast<uint64_t>(w); i < runs; i += static_cast<uint64_t>(jobs)) {
        const Checked k = RunOne(seed + i, verbose, keep);
        ++counts.verdicts[static_cast<int>(k.verdict)];
        if (k.sizeAskedAgain) ++counts.sizeAskedAgain;
      }
      (void)!write(p[1], &counts, sizeof counts);
      _exit(0);
    }
    close(p[1]);
    workers.emplace_back(pid, p[0]);
  }
  Counts total;
  bool lost = false;
  for (auto [pid, fd] : workers) {
    Counts counts;
    if (read(fd, &counts, sizeof counts) != sizeof counts) lost = true;
    else {
      for (int v = 0; v < 4; ++v) total.verdicts[v] += counts.verdicts[v];
      total.sizeAskedAgain += counts.sizeAskedAgain;
    }
    close(fd);
    waitpid(pid, nullptr, 0);
  }
  const uint64_t* v = total.verdicts;
  printf("soak: %" PRIu64 " runs, %" PRIu64 " completed, %" PRIu64 " failed as specified, %" PRIu64
         " violations, %" PRIu64 " with damage the protocol lets through; %" PRIu64
         " with a size reply noise damaged, read again\n",
         v[0] + v[1] + v[2] + v[3], v[0], v[1], v[2], v[3], total.sizeAskedAgain);
  if (lost) fprintf(stderr, "soak: a worker ended without its counts\n");
  return v[2] > 0 || lost ? 1 : 0;
}
