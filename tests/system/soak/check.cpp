#include "tests/system/soak/check.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/budget.h"
#include "tests/support/run_program.h"

namespace soak {
namespace {

using testing_support::ReadFile;

bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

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

}  // namespace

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

}  // namespace soak
