// What the fuzz targets share: a check that stops the run on a broken invariant.
#pragma once

#include <google/protobuf/stubs/common.h>

#include <cstdio>
#include <string_view>

namespace korvane::fuzz {

// libFuzzer keeps the input that reaches the trap as a crash artifact.
[[gnu::noinline]] inline void expect(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "broken invariant: %s\n", what);
  std::fflush(stderr);
  __builtin_trap();
}

inline bool valid_utf8(std::string_view text) {
  return google::protobuf::internal::IsStructurallyValidUTF8(text.data(),
                                                             static_cast<int>(text.size()));
}

}  // namespace korvane::fuzz
