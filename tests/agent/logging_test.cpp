/*
 * Checks the log sink byte by byte and the installation of the logger on a real file. The FileSink
 * tests replace the sink's clock and write function, so that lines land in memory with a known
 * time, and they fix TZ because the time is written in local form. The InitLogging tests go
 * through the real clock and file system in a temporary directory, so they compare the shape of
 * the timestamp and the exact text after it. TZ, umask, working directory and the installed sink
 * belong to the whole process, and each test that changes one puts it back.
 */
#include "agent/logging.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log.h"
#include "support/temp_dir.h"

namespace korvane::agent {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Sets TZ for the test's lifetime; POSIX zone strings need no time-zone database.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The value is copied into a string before setenv, which may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  // Empty when TZ was not set at all, which differs from set to an empty string: the destructor
  // then removes the variable instead of assigning it.
  std::optional<std::string> saved_;
};

// A file that cannot be opened yields an empty string, the same as a file without content.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// RFC 3339 with milliseconds and a numeric offset: 9 stands for a digit, + for either sign.
constexpr std::string_view timestamp_form = "9999-99-99T99:99:99.999+99:99";

bool has_timestamp_form(std::string_view text) {
  // Equal lengths keep the index below within both strings. Only the form is checked, so a month
  // of 99 would pass.
  if (text.size() != timestamp_form.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char want = timestamp_form[i];
    const char c = text[i];
    const bool ok = want == '9'   ? (c >= '0' && c <= '9')
                    : want == '+' ? (c == '+' || c == '-')
                                  : c == want;
    if (!ok) return false;
  }
  return true;
}

// Collects what the sink writes, in memory; `fail_next` makes the next write fail with ENOSPC.
struct CapturedOutput {
  // Guards the members during a write. The tests read `bytes` without it, which is sound only once
  // no thread is logging any more.
  std::mutex mutex;
  std::string bytes;
  // Number of coming writes that fail; each failure counts it down.
  int fail_next = 0;
  // Most bytes one write accepts; the default accepts any size in one go.
  std::size_t max_chunk = SIZE_MAX;

  // The write function keeps a pointer to this object, so the object must outlive every sink made
  // from the options. The tests declare it before the logger for that reason.
  FileSinkOptions options(system_clock::time_point now) {
    FileSinkOptions o;
    o.clock = [now] { return now; };
    o.write = [this](int, const void* data, std::size_t size) -> ssize_t {
      std::lock_guard lock(mutex);
      // Fails before anything is appended, so `bytes` never holds a part of the failed write.
      if (fail_next > 0) {
        --fail_next;
        errno = ENOSPC;
        return -1;
      }
      // A smaller count than asked for is a short write, as POSIX allows; the caller has to come
      // back with the rest.
      const std::size_t n = std::min(size, max_chunk);
      bytes.append(static_cast<const char*>(data), n);
      return static_cast<ssize_t>(n);
    };
    return o;
  }
};

// A logger over the sink alone, with the logger's own level open to everything, so that the
// sink's threshold is what is tested.
spdlog::logger logger_over(std::shared_ptr<spdlog::sinks::sink> sink, std::string target) {
  spdlog::logger logger(std::move(target), std::move(sink));
  logger.set_level(spdlog::level::trace);
  return logger;
}

// Gives the sink a real descriptor, while the captured write ignores it and keeps the bytes in
// memory.
int devnull() { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); }

// 2025-03-14 08:26:53.5899 UTC
const system_clock::time_point instant =
    sys_days{year{2025} / 3 / 14} + 8h + 26min + 53s + 589900us;

TEST(FileSink, LineFormat) {
  struct Case {
    std::string name;
    const char* zone;
    system_clock::time_point time;
    spdlog::level::level_enum level;
    std::string target;
    std::string message;
    std::string line;
  };
  // POSIX zone strings count hours west of UTC, so "<+01>-1" is one hour east. With "<-0330>3:30"
  // the instant 08:26:53 becomes 04:56:53. The 589900 microseconds show as .589 throughout.
  const std::vector<Case> cases = {
      {"one hour east of UTC", "<+01>-1", instant, spdlog::level::info, "korvane_agent",
       "Initialization complete",
       "[2025-03-14T09:26:53.589+01:00] INFO korvane_agent: Initialization complete\n"},
      {"UTC is +00:00", "UTC0", instant, spdlog::level::info, "korvane_agent",
       "Initialization complete",
       "[2025-03-14T08:26:53.589+00:00] INFO korvane_agent: Initialization complete\n"},
      {"west of UTC with minutes", "<-0330>3:30", instant, spdlog::level::err, "korvane_agent", "m",
       "[2025-03-14T04:56:53.589-03:30] ERROR korvane_agent: m\n"},
      {"local date differs from the UTC date", "<+01>-1",
       sys_days{year{2024} / 12 / 31} + 23h + 30min, spdlog::level::info, "t", "m",
       "[2025-01-01T00:30:00.000+01:00] INFO t: m\n"},
      {"milliseconds truncated, not rounded", "UTC0",
       sys_days{year{2025} / 3 / 14} + 23h + 59min + 59s + 999999us, spdlog::level::info, "t", "m",
       "[2025-03-14T23:59:59.999+00:00] INFO t: m\n"},
      {"WARN unpadded", "UTC0", instant, spdlog::level::warn, "korvane_agent::repository::inbound",
       "w", "[2025-03-14T08:26:53.589+00:00] WARN korvane_agent::repository::inbound: w\n"},
      {"DEBUG", "UTC0", instant, spdlog::level::debug, "t", "d",
       "[2025-03-14T08:26:53.589+00:00] DEBUG t: d\n"},
      {"critical is written as ERROR", "UTC0", instant, spdlog::level::critical, "t", "c",
       "[2025-03-14T08:26:53.589+00:00] ERROR t: c\n"},
      {"message with a line break, kept as it is", "UTC0", instant, spdlog::level::info, "t",
       "first \"line\"\nsecond {}",
       "[2025-03-14T08:26:53.589+00:00] INFO t: first \"line\"\nsecond {}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedTimeZone zone(c.zone);
    CapturedOutput out;
    auto logger = logger_over(make_file_sink(devnull(), out.options(c.time)), c.target);
    // Passed without arguments, the message is plain text and not a format, so the "{}" in the
    // last case comes out unchanged.
    logger.log(c.level, c.message);
    EXPECT_EQ(out.bytes, c.line);
  }
}

// Lines of one sink whose clock moves on, within a second, across seconds and back: each line
// carries its own time, whatever the sink wrote before.
TEST(FileSink, EachLineCarriesItsOwnTime) {
  const ScopedTimeZone zone("<+01>-1");
  // 589.9 ms plus 400 ms gives 989.9, still the same second; plus 411 ms gives 1000.9, which
  // carries into 54.000. The last entry goes back in time, so a sink that reuses an earlier
  // second's text would be caught.
  const std::vector<std::pair<system_clock::time_point, std::string>> lines = {
      {instant, "[2025-03-14T09:26:53.589+01:00] INFO t: m\n"},
      {instant + 400ms, "[2025-03-14T09:26:53.989+01:00] INFO t: m\n"},
      {instant + 411ms, "[2025-03-14T09:26:54.000+01:00] INFO t: m\n"},
      {instant + 1h, "[2025-03-14T10:26:53.589+01:00] INFO t: m\n"},
      {instant - 1s, "[2025-03-14T09:26:52.589+01:00] INFO t: m\n"},
  };
  std::size_t next = 0;
  CapturedOutput out;
  auto options = out.options(instant);
  // Reads `next` by reference, so the loop moves the clock. Nothing may be logged after the loop,
  // when `next` is past the last entry.
  options.clock = [&] { return lines[next].first; };
  auto logger = logger_over(make_file_sink(devnull(), std::move(options)), "t");
  std::string expected;
  for (; next < lines.size(); ++next) {
    logger.info("m");
    expected += lines[next].second;
  }
  EXPECT_EQ(out.bytes, expected);
}

TEST(FileSink, TraceIsDropped) {
  const ScopedTimeZone zone("UTC0");
  CapturedOutput out;
  auto logger = logger_over(make_file_sink(devnull(), out.options(instant)), "t");
  logger.trace("dropped");
  logger.debug("kept");
  EXPECT_EQ(out.bytes, "[2025-03-14T08:26:53.589+00:00] DEBUG t: kept\n");
}

TEST(FileSink, ShortWritesStillWriteTheWholeLine) {
  const ScopedTimeZone zone("UTC0");
  CapturedOutput out;
  // The line is 74 bytes long, so it takes at least 25 writes to get it out.
  out.max_chunk = 3;
  auto logger = logger_over(make_file_sink(devnull(), out.options(instant)), "t");
  logger.info("a longer message than three bytes");
  EXPECT_EQ(out.bytes,
            "[2025-03-14T08:26:53.589+00:00] INFO t: a longer message than three bytes\n");
}

TEST(FileSink, FailedWriteIsReportedOnStandardErrorAndTheNextLineIsWritten) {
  const ScopedTimeZone zone("UTC0");
  CapturedOutput out;
  out.fail_next = 1;
  auto logger = logger_over(make_file_sink(devnull(), out.options(instant)), "korvane_agent");
  ::testing::internal::CaptureStderr();
  // Standard error is already being captured here, and this line meets the one failing write. The
  // report must carry both the cause and the line that was lost.
  logger.error("first");
  logger.info("second");
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.bytes, "[2025-03-14T08:26:53.589+00:00] INFO korvane_agent: second\n");
  EXPECT_NE(report.find("No space left on device (os error 28)"), std::string::npos) << report;
  EXPECT_NE(report.find("[2025-03-14T08:26:53.589+00:00] ERROR korvane_agent: first"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("second"), std::string::npos) << report;
}

// The write function hands over a few bytes at a time and yields in between, so that lines
// would interleave if the sink did not hold its lock for the whole line.
TEST(FileSink, LinesOfSeveralThreadsNeverMix) {
  const ScopedTimeZone zone("UTC0");
  CapturedOutput out;
  auto options = out.options(instant);
  // Copied before `write` is replaced, so that the new function calls the old one and not itself.
  auto chunked = options.write;
  options.write = [chunked](int fd, const void* data, std::size_t size) {
    // The mutex in the captured write is released after each piece. It protects the string but
    // does not keep a line together; that is left to the sink.
    const ssize_t n = chunked(fd, data, std::min<std::size_t>(size, 5));
    std::this_thread::yield();
    return n;
  };
  auto logger = logger_over(make_file_sink(devnull(), std::move(options)), "korvane_agent");

  constexpr int threads = 8;
  constexpr int lines_per_thread = 100;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    writers.emplace_back([&logger, t] {
      for (int i = 0; i < lines_per_thread; ++i) {
        // Each thread fills its lines with its own letter, thread 2 with 'c', so bytes from
        // another thread make the line unknown to the map below.
        logger.info("thread {} line {} {}", t, i, std::string(40, static_cast<char>('a' + t)));
      }
    });
  }
  // All threads must be done before `out.bytes` is read without the lock.
  for (auto& w : writers) w.join();

  std::map<std::string, int> expected;
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < lines_per_thread; ++i) {
      expected[fmt::format(
          "[2025-03-14T08:26:53.589+00:00] INFO korvane_agent: thread {} line {} {}", t, i,
          std::string(40, static_cast<char>('a' + t)))] = 0;
    }
  }
  std::istringstream lines(out.bytes);
  std::string line;
  while (std::getline(lines, line)) {
    const auto it = expected.find(line);
    // A mixed or damaged line matches no key and fails here. The counts afterwards find lost
    // lines, left at 0, and repeated ones, above 1.
    ASSERT_NE(it, expected.end()) << line;
    ++it->second;
  }
  for (const auto& [text, count] : expected) EXPECT_EQ(count, 1) << text;
}

class InitLogging : public ::testing::Test {
 protected:
  // Runs even after a failed assertion and before `dir` is destroyed. Without it the next test in
  // the same process would find a logger already installed.
  void TearDown() override { runtime::log::reset_sink_for_tests(); }

  korvane::testing::TempDir dir;
};

TEST_F(InitLogging, AppendsToAnExistingFile) {
  const auto path = dir.path() / "agent.log";
  // The temporary stream closes at the end of this statement, so the line is in the file before
  // the logger opens it.
  std::ofstream(path) << "earlier line\n";
  ASSERT_TRUE(init_logging_at(path.string()).has_value());
  runtime::log::target(runtime::log::agent_target).info("Initialization complete");
  runtime::log::target(runtime::log::router_target).error("removal failed");

  // Read without a flush or shutdown: a logged line has to be in the file as soon as the call
  // returns.
  const std::string content = read_file(path);
  std::istringstream lines(content);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "earlier line");
  for (const std::string_view rest :
       {"] INFO korvane_agent: Initialization complete",
        "] ERROR korvane_agent::repository::router: removal failed"}) {
    ASSERT_TRUE(std::getline(lines, line)) << content;
    ASSERT_TRUE(line.starts_with('[')) << line;
    // Position 0 is the bracket and the 29 characters after it are the timestamp, so the fixed
    // text starts at position 30 with the closing bracket.
    EXPECT_TRUE(has_timestamp_form(std::string_view(line).substr(1, timestamp_form.size())))
        << line;
    EXPECT_EQ(std::string_view(line).substr(1 + timestamp_form.size()), rest);
  }
  EXPECT_FALSE(std::getline(lines, line)) << content;
}

TEST_F(InitLogging, CreatesTheFileWithMode0666LessTheUmask) {
  const auto path = dir.path() / "agent.log";
  // Fixed so that the result does not depend on the caller's umask: 0666 without the bits of 022
  // is 0644. It is restored before the first assertion that could leave the test.
  const mode_t saved = ::umask(022);
  const auto result = init_logging_at(path.string());
  ::umask(saved);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(InitLogging, MissingLogsDirectoryFailsAndCreatesNothing) {
  const auto saved_cwd = std::filesystem::current_path();
  // The log path is relative, so the working directory decides where it leads. It is set back
  // before any assertion; otherwise a failure would leave later tests in a directory due for
  // removal.
  std::filesystem::current_path(dir.path());
  const auto result = init_logging();
  std::filesystem::current_path(saved_cwd);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, runtime::StatusCode::not_found);
  EXPECT_EQ(result.error().message, "cannot open logs/agent.log: No such file or directory");
  // The missing directory must not be created on the way to the error.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(InitLogging, WritesToLogsAgentLogInTheWorkingDirectory) {
  std::filesystem::create_directory(dir.path() / "logs");
  const auto saved_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const auto result = init_logging();
  std::filesystem::current_path(saved_cwd);
  ASSERT_TRUE(result.has_value()) << result.error().message;

  runtime::log::target(runtime::log::agent_target).info("hello");
  const std::string content = read_file(dir.path() / "logs" / "agent.log");
  EXPECT_TRUE(content.ends_with("] INFO korvane_agent: hello\n")) << content;
}

TEST_F(InitLogging, SecondInstallationFails) {
  ASSERT_TRUE(init_logging_at((dir.path() / "a.log").string()).has_value());
  const auto second = init_logging_at((dir.path() / "b.log").string());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "a logger is already installed");

  runtime::log::target(runtime::log::agent_target).info("to the first file");
  EXPECT_NE(read_file(dir.path() / "a.log").find("to the first file"), std::string::npos);
  // Holds whether b.log was never created or was created and left empty.
  EXPECT_EQ(read_file(dir.path() / "b.log"), "");
}

}  // namespace
}  // namespace korvane::agent
