// Request metadata as sent on a gRPC call: ASCII keys with their values, in insertion order.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace korvane::runtime {

using Metadata = std::vector<std::pair<std::string, std::string>>;

}  // namespace korvane::runtime
