#include "repository/cleanup.h"

#include <fmt/format.h>

#include "runtime/report.h"

namespace korvane::repository::detail {

void report_cleanup_failure(std::string_view repository, std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    runtime::report(fmt::format("korvane-agent: the cleanup of the {} repository stopped: {}",
                                repository, e.what()));
  } catch (...) {
    runtime::report(
        fmt::format("korvane-agent: the cleanup of the {} repository stopped", repository));
  }
}

}  // namespace korvane::repository::detail
