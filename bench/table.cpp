/*
 * Turns measurements into text: Ratio() divides in integers and rounds, Seconds() applies it to a
 * time, and PrintTable() goes over the rows twice, first for the column widths and then to print.
 */
#include "bench/table.h"

#include <cinttypes>
#include <cstdio>

namespace bench {

std::string Ratio(int64_t a, int64_t b, int decimals) {
  int64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  // Adding b / 2 rounds to nearest. Ratio(7, 4, 1) gives 1 * 10 + (3 * 10 + 2) / 4 = 18, shown as
  // 1.8. Whole and part are split only afterwards, so a round-up carries over.
  const int64_t scaled = a / b * scale + (a % b * scale + b / 2) / b;
  const int64_t whole = scaled / scale;
  const int64_t part = scaled % scale;
  char text[64];
  if (decimals == 0) {
    snprintf(text, sizeof text, "%" PRId64, whole);
  } else {
    // The part is padded with zeros: 5 with three decimals prints as .005.
    snprintf(text, sizeof text, "%" PRId64 ".%0*" PRId64, whole, decimals, part);
  }
  return text;
}

std::string Seconds(Nanos ns) { return Ratio(ns, kSecond, 3); }

void PrintTable(const std::vector<Row>& rows) {
  // The widths start at the lengths of the head words.
  size_t w[5] = {7, 7, 8, 6, 6};
  const char* head[5] = {"measure", "program", "measured", "figure", "target"};
  for (const Row& r : rows) {
    const std::string* cells[5] = {&r.what, &r.program, &r.measured, &r.figure, &r.target};
    for (int i = 0; i < 5; ++i) w[i] = cells[i]->size() > w[i] ? cells[i]->size() : w[i];
  }
  auto line = [&](const std::string* c[5], const std::string& v) {
    char text[512];
    snprintf(text, sizeof text, "%-*s  %-*s  %-*s  %*s  %-*s  %s", static_cast<int>(w[0]), c[0]->c_str(),
             static_cast<int>(w[1]), c[1]->c_str(), static_cast<int>(w[2]), c[2]->c_str(), static_cast<int>(w[3]),
             c[3]->c_str(), static_cast<int>(w[4]), c[4]->c_str(), v.c_str());
    std::string shown = text;
    // Drops the padding that an empty verdict or target leaves at the end.
    shown.erase(shown.find_last_not_of(' ') + 1);
    printf("%s\n", shown.c_str());
  };
  std::string h[5];
  const std::string* hc[5];
  for (int i = 0; i < 5; ++i) {
    h[i] = head[i];
    hc[i] = &h[i];
  }
  line(hc, "");
  for (const Row& r : rows) {
    const std::string* c[5] = {&r.what, &r.program, &r.measured, &r.figure, &r.target};
    line(c, r.verdict);
  }
}

}  // namespace bench
