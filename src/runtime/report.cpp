#include "runtime/report.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace korvane::runtime {

void report(std::string_view line) noexcept {
  try {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere else to say it
      written += static_cast<std::size_t>(n);
    }
  } catch (...) {
    // Out of memory for the copy: the report is lost.
  }
}

}  // namespace korvane::runtime
