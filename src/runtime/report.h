// Reports on standard error: what the agent says outside its log file (a failure that stops it, a
// failure of the traffic-report task, a log line that could not be written).
#pragma once

#include <string_view>

namespace korvane::runtime {

// Writes `line` and a line feed to standard error in one write, so that reports of different
// threads do not interleave within a line. Never throws, never allocates.
void report(std::string_view line) noexcept;

}  // namespace korvane::runtime
