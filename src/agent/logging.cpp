#include "agent/logging.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <iterator>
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

// The part of an RFC 3339 local timestamp that stays the same for a whole second: the date and
// time up to the seconds, and the numeric offset (never "Z"). Kept per thread for the second last
// written, since working out the local time is most of the cost of a line; per sink too, so that
// a sink made after the time zone changed does not write the old zone's times.
struct SecondText {
  std::uint64_t sink = 0;
  std::time_t second = 0;
  fmt::basic_memory_buffer<char, 32> date_time;  // 2025-03-14T09:26:53
  fmt::basic_memory_buffer<char, 8> offset;      // +01:00
};

const SecondText& second_text(std::uint64_t sink, std::time_t t) {
  thread_local SecondText cached;
  if (cached.sink == sink && cached.second == t) return cached;
  std::tm tm{};
  long offset = 0;
  if (localtime_r(&t, &tm) != nullptr) {
    offset = tm.tm_gmtoff;
  } else {
    gmtime_r(&t, &tm);
  }
  const char sign = offset < 0 ? '-' : '+';
  const long magnitude = offset < 0 ? -offset : offset;
  cached.date_time.clear();
  fmt::format_to(std::back_inserter(cached.date_time), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  cached.offset.clear();
  fmt::format_to(std::back_inserter(cached.offset), "{}{:02}:{:02}", sign, magnitude / 3600,
                 magnitude % 3600 / 60);
  cached.sink = sink;
  cached.second = t;
  return cached;
}

using LineBuffer = fmt::basic_memory_buffer<char, 512>;

void append(LineBuffer& line, std::string_view text) { line.append(text); }

// [<RFC 3339 local time with milliseconds, truncated>] LEVEL target: message\n
void format_line(LineBuffer& line, std::uint64_t sink, std::chrono::system_clock::time_point time,
                 std::string_view level, const spdlog::details::log_msg& msg) {
  using namespace std::chrono;
  const auto whole_seconds = floor<seconds>(time);
  const auto millis = (floor<milliseconds>(time) - whole_seconds).count();
  const auto& second = second_text(sink, system_clock::to_time_t(whole_seconds));
  const char fraction[] = {'.', static_cast<char>('0' + millis / 100),
                           static_cast<char>('0' + millis / 10 % 10),
                           static_cast<char>('0' + millis % 10)};
  append(line, "[");
  append(line, {second.date_time.data(), second.date_time.size()});
  append(line, {fraction, sizeof fraction});
  append(line, {second.offset.data(), second.offset.size()});
  append(line, "] ");
  append(line, level);
  append(line, " ");
  append(line, {msg.logger_name.data(), msg.logger_name.size()});
  append(line, ": ");
  append(line, {msg.payload.data(), msg.payload.size()});
  append(line, "\n");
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
    LineBuffer line;
    format_line(line, id_, options_.clock(), *level, msg);
    const std::string_view text(line.data(), line.size());
    if (const auto error_number = write_line(text)) report_lost_line(text, *error_number);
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

  // Sinks are numbered from 1: 0 marks a thread's cache as empty.
  static inline std::atomic<std::uint64_t> sinks_made_ = 0;
  const std::uint64_t id_ = ++sinks_made_;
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
