/*
 * Turns the values of repeated runs into one printed line, reducing them to medians first.
 */
#include "agent_bench/figures.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace korvane::bench {
namespace {

// Precision shrinks as size grows: 0.5 gives 0.500, 12.3 gives 12.30, 123.46 gives 123.5, and
// whole numbers have no decimals.
std::string number(double v) {
  const double a = std::fabs(v);
  if (a >= 1000 || v == std::trunc(v)) return fmt::format("{:.0f}", v);
  if (a >= 100) return fmt::format("{:.1f}", v);
  if (a >= 10) return fmt::format("{:.2f}", v);
  return fmt::format("{:.3f}", v);
}

}  // namespace

double median(std::vector<double> values) {
  if (values.empty()) throw std::invalid_argument("median of nothing");
  std::ranges::sort(values);
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string format_figure(const Figure& f) {
  const double value = median(f.values);
  std::string line = fmt::format("{} {} {}", f.name, number(value), f.unit);
  if (!f.floors.empty()) {
    // Ratios are taken run by run before the median: values 2, 4 with floors 1, 4 give ratios 2
    // and 1, so 1.5, while the medians' quotient would be 1.2. Each value needs its floor at the
    // same index.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < f.values.size(); ++i) {
      ratios.push_back(f.is_rate ? f.floors[i] / f.values[i] : f.values[i] / f.floors[i]);
    }
    line += fmt::format(" floor {} ratio {:.3f}", number(median(f.floors)), median(ratios));
  }
  line += fmt::format(" runs {}", f.values.size());
  // Values 9, 10, 12 give 30.0%; a zero median has no spread.
  if (f.values.size() > 1 && value != 0) {
    const auto [min, max] = std::ranges::minmax(f.values);
    line += fmt::format(" spread {:.1f}%", 100 * (max - min) / std::fabs(value));
  }
  return line;
}

void print_figure(const Figure& figure) {
  std::printf("%s\n", format_figure(figure).c_str());
  std::fflush(stdout);
}

void print_note(const std::string& note) {
  std::printf("# %s\n", note.c_str());
  std::fflush(stdout);
}

}  // namespace korvane::bench
