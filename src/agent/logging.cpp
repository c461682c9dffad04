#include "agent/logging.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "runtime/log.h"
#include "runtime/report.h"

namespace korvane::agent {
namespace {

constexpr auto threshold = spdlog::level::debug;

std::optional<std::string_view> level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::err:
    case spdlog::level::critical:
      return "ERROR";
    default:
      return std::nullopt;
  }
}

// RFC 3339 local time with milliseconds (truncated) and a numeric offset, never "Z".
std::string local_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto whole_seconds = floor<seconds>(time);
  const auto millis = (floor<milliseconds>(time) - whole_seconds).count();
  const std::time_t t = system_clock::to_time_t(whole_seconds);
  std::tm tm{};
  long offset = 0;
  if (localtime_r(&t, &tm) != nullptr) {
    offset = tm.tm_gmtoff;
  } else {
    gmtime_r(&t, &tm);
  }
  const char sign = offset < 0 ? '-' : '+';
  const long magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, sign,
                     magnitude / 3600, magnitude % 3600 / 60);
}

std::string format_line(std::chrono::system_clock::time_point time, std::string_view level,
                        const spdlog::details::log_msg& msg) {
  const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
  const std::string_view message(msg.payload.data(), msg.payload.size());
  return fmt::format("[{}] {} {}: {}\n", local_timestamp(time), level, target, message);
}

class FileSink final : public spdlog::sinks::sink {
 public:
  FileSink(int fd, FileSinkOptions options) : fd_(fd), options_(std::move(options)) {
    set_level(threshold);
  }
  ~FileSink() override { ::close(fd_); }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  void log(const spdlog::details::log_msg& msg) override {
    if (msg.level < threshold) return;
    const auto level = level_name(msg.level);
    if (!level) return;
    // The time is read before the lock, so lines of different threads may stand a little out of
    // time order.
    const std::string line = format_line(options_.clock(), *level, msg);
    if (const auto error_number = write_line(line)) report_lost_line(line, *error_number);
  }

  // Every line is handed to the operating system as it is written; nothing is buffered here.
  void flush() override {}
  // The line format is fixed.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  // Writes the whole line under the lock; the error number of a failed write, if any.
  std::optional<int> write_line(std::string_view line) {
    std::lock_guard lock(mutex_);
    std::size_t written = 0;
    while (written < line.size()) {
      const ssize_t n = options_.write(fd_, line.data() + written, line.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 ? errno : EIO;
    }
    return std::nullopt;
  }

  // The line ends in its own line feed, which the report puts back.
  static void report_lost_line(std::string_view line, int error_number) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    runtime::report(fmt::format("failed to write a line to the log file: {}; the line was: {}",
                                runtime::os_error(error_number).message, line));
  }

  int fd_;
  FileSinkOptions options_;
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<spdlog::sinks::sink> make_file_sink(int fd, FileSinkOptions options) {
  return std::make_shared<FileSink>(fd, std::move(options));
}

runtime::Result<void> init_logging_at(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int error_number = errno;
    return runtime::failure(
        runtime::os_error(error_number).code,
        fmt::format("cannot open {}: {}", path, std::generic_category().message(error_number)));
  }
  if (!runtime::log::install_sink(make_file_sink(fd))) {
    return runtime::failure(runtime::StatusCode::already_exists, "a logger is already installed");
  }
  return {};
}

runtime::Result<void> init_logging() { return init_logging_at("logs/agent.log"); }

}  // namespace korvane::agent
