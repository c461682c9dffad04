#include "repository/cleanup.h"

#include <cstdio>

namespace korvane::repository::detail {

void report_cleanup_failure(std::string_view repository, std::exception_ptr error) noexcept {
  const int length = static_cast<int>(repository.size());
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvane-agent: the cleanup of the %.*s repository stopped: %s\n", length,
                 repository.data(), e.what());
  } catch (...) {
    std::fprintf(stderr, "korvane-agent: the cleanup of the %.*s repository stopped\n", length,
                 repository.data());
  }
}

}  // namespace korvane::repository::detail
