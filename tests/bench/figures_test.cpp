#include "agent_bench/figures.h"

#include <gtest/gtest.h>

namespace korvane::bench {
namespace {

TEST(Median, OfOddAndEvenCounts) {
  EXPECT_EQ(median({3}), 3);
  EXPECT_EQ(median({5, 1, 3}), 3);
  EXPECT_EQ(median({4, 1, 3, 2}), 2.5);
  EXPECT_THROW(median({}), std::invalid_argument);
}

TEST(FigureLine, SaysValueFloorAndHowFarTheAgentIsFromIt) {
  struct Case {
    const char* what;
    Figure figure;
    std::string line;
  };
  const Case cases[] = {
      {"no floor",
       {.name = "memory.threads.0", .unit = "threads", .values = {42}},
       "memory.threads.0 42 threads runs 1"},
      {"a cost: agent over floor",
       {.name = "startup.tcp.10", .unit = "s", .values = {2, 3.5, 4}, .floors = {1, 1.5, 4}},
       "startup.tcp.10 3.500 s floor 1.500 ratio 2.000 runs 3 spread 57.1%"},
      {"a rate: floor over agent",
       {.name = "updates",
        .unit = "updates/s",
        .is_rate = true,
        .values = {500, 1000},
        .floors = {1000, 1100}},
       "updates 750 updates/s floor 1050 ratio 1.550 runs 2 spread 66.7%"},
      {"ratios are paired by run, not taken of the medians",
       {.name = "x", .unit = "s", .values = {1, 10, 100}, .floors = {1, 5, 100}},
       "x 10 s floor 5 ratio 1.000 runs 3 spread 990.0%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(format_figure(c.figure), c.line);
  }
}

}  // namespace
}  // namespace korvane::bench
