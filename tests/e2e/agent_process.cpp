#include "e2e/agent_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "agent/config.h"

extern char** environ;

namespace korvane::e2e {

namespace {

// posix_spawn reports failures as return values, not through errno.
void check_spawn(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

class SpawnAttributes {
 public:
  SpawnAttributes() {
    check_spawn(posix_spawnattr_init(&attr_), "posix_spawnattr_init");
    // The test process may ignore or block signals (gRPC ignores SIGPIPE); the agent must start
    // as an operator's shell would start it.
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    check_spawn(posix_spawnattr_setsigdefault(&attr_, &all), "posix_spawnattr_setsigdefault");
    check_spawn(posix_spawnattr_setsigmask(&attr_, &none), "posix_spawnattr_setsigmask");
    check_spawn(posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
                "posix_spawnattr_setflags");
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { check_spawn(posix_spawn_file_actions_init(&actions_), "file_actions_init"); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

std::string ExitStatus::describe() const {
  if (timed_out) return "still running at the bound (killed)";
  if (code) return fmt::format("exit code {}", *code);
  if (signal) return fmt::format("ended by signal {} ({})", *signal, strsignal(*signal));
  return "unknown";
}

AgentProcess::AgentProcess(const std::filesystem::path& program,
                           const std::filesystem::path& working_dir,
                           std::filesystem::path stdout_path, std::filesystem::path stderr_path,
                           const std::vector<std::string>& arguments)
    : stdout_path_(std::move(stdout_path)), stderr_path_(std::move(stderr_path)) {
  FileActions actions;
  check_spawn(posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0),
              "addopen stdin");
  check_spawn(posix_spawn_file_actions_addopen(actions.get(), 1, stdout_path_.c_str(),
                                               O_WRONLY | O_CREAT | O_TRUNC, 0644),
              "addopen stdout");
  check_spawn(posix_spawn_file_actions_addopen(actions.get(), 2, stderr_path_.c_str(),
                                               O_WRONLY | O_CREAT | O_TRUNC, 0644),
              "addopen stderr");
  check_spawn(posix_spawn_file_actions_addchdir_np(actions.get(), working_dir.c_str()), "addchdir");
  SpawnAttributes attributes;
  const std::string path = std::filesystem::absolute(program).string();
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  check_spawn(
      posix_spawn(&pid_, path.c_str(), actions.get(), attributes.get(), argv.data(), environ),
      "posix_spawn");
}

AgentProcess::~AgentProcess() {
  if (status_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap(0);
}

bool AgentProcess::reap(int flags) {
  if (status_) return true;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, flags);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  status_ = status;
  return true;
}

bool AgentProcess::running() { return !reap(WNOHANG); }

void AgentProcess::send_signal(int signal) {
  if (!status_) ::kill(pid_, signal);
}

ExitStatus AgentProcess::wait(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!reap(WNOHANG)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      reap(0);
      ExitStatus killed = *status_;
      killed.timed_out = true;
      status_ = killed;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return *status_;
}

std::string AgentProcess::stdout_text() const { return read_file(stdout_path_); }
std::string AgentProcess::stderr_text() const { return read_file(stderr_path_); }

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16 |
                            static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t n =
        static_cast<std::uint8_t>(bytes[i]) << 16 | static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += '=';
  }
  return out;
}

std::string scramble_secret(std::string_view secret) {
  std::string text = base64_encode(secret);
  if (text.size() < agent::secret_scramble_offset) {
    throw std::invalid_argument("secret too short to scramble");
  }
  text.insert(agent::secret_scramble_offset, 1, '%');
  return text;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += fmt::format("\\u{:04x}", byte);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string config_json(const AgentConfig& config) {
  return fmt::format(
      "{{\n  \"id\": {},\n  \"secret\": {},\n  \"spawn_limit\": {},\n  \"control_endpoint\": {},\n"
      "  \"xray_endpoint\": {},\n  \"inbound_socks5_udp_enabled\": {}\n}}\n",
      json_string(config.id), json_string(scramble_secret(config.secret)), config.spawn_limit,
      json_string(config.control_endpoint), json_string(config.xray_endpoint),
      config.inbound_socks5_udp_enabled ? "true" : "false");
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool is_log_time(std::string_view text) {
  // 2025-03-14T09:26:53.589+01:00: digits where the shape has 'd', the rest exactly.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddd+dd:dd";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = text[i];
    if (kShape[i] == 'd') {
      if (c < '0' || c > '9') return false;
    } else if (kShape[i] == '+') {
      if (c != '+' && c != '-') return false;
    } else if (c != kShape[i]) {
      return false;
    }
  }
  const auto number = [&](std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
  const int month = number(5), day = number(8), hour = number(11), minute = number(14),
            second = number(17), offset_hours = number(24), offset_minutes = number(27);
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 &&
         second <= 60 && offset_hours <= 14 && offset_minutes <= 59;
}

namespace {

std::optional<LogLine> parse_record_start(std::string_view line) {
  static constexpr std::string_view kLevels[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  if (!line.starts_with('[')) return std::nullopt;
  const auto time_end = line.find("] ");
  if (time_end == std::string_view::npos) return std::nullopt;
  LogLine record;
  record.time = line.substr(1, time_end - 1);
  if (!is_log_time(record.time)) return std::nullopt;
  std::string_view rest = line.substr(time_end + 2);
  const auto level_end = rest.find(' ');
  if (level_end == std::string_view::npos) return std::nullopt;
  record.level = rest.substr(0, level_end);
  if (std::ranges::find(kLevels, record.level) == std::end(kLevels)) return std::nullopt;
  rest = rest.substr(level_end + 1);
  const auto target_end = rest.find(": ");
  if (target_end == std::string_view::npos || target_end == 0) return std::nullopt;
  record.target = rest.substr(0, target_end);
  if (record.target.find(' ') != std::string::npos) return std::nullopt;
  record.message = rest.substr(target_end + 2);
  record.well_formed = true;
  return record;
}

}  // namespace

std::vector<LogLine> parse_log(std::string_view text) {
  std::vector<LogLine> records;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (auto record = parse_record_start(line)) {
      records.push_back(std::move(*record));
    } else if (!records.empty()) {
      records.back().message += '\n';
      records.back().message += line;
    } else {
      LogLine stray;
      stray.message = line;
      records.push_back(std::move(stray));
    }
  }
  return records;
}

std::vector<LogLine> read_log(const std::filesystem::path& path) {
  return parse_log(read_file(path));
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace korvane::e2e
