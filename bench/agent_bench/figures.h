// The figures the benchmarks print, one line each:
//
//   <name> <value> <unit> [floor <value>] [ratio <ratio>] runs <n> [spread <percent>%]
//
// value is the median of the runs' values; floor the median of the floor's; ratio the median
// of the runs' own ratios (each run is paired with the floor run made right after it), always
// the agent's cost over the floor's, so that 1.00 is as good as the floor and more is worse (for
// a rate: the floor's rate over the agent's). spread is (max - min) / median of the values.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvane::bench {

struct Figure {
  std::string name = {};
  std::string unit = {};
  bool is_rate = false;  // higher is better: the ratio is floor / agent
  std::vector<double> values = {};
  std::vector<double> floors = {};  // empty, or one per value

  void add(double value) { values.push_back(value); }
  void add(double value, double floor) {
    values.push_back(value);
    floors.push_back(floor);
  }
};

double median(std::vector<double> values);
std::string format_figure(const Figure& figure);
// Prints the line and flushes it, so that a long run shows its figures as they come.
void print_figure(const Figure& figure);
// A line starting with '#': a note, not a figure.
void print_note(const std::string& note);

}  // namespace korvane::bench
