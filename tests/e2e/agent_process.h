// Running the built agent as a child process for end-to-end tests: its working directory, its
// configuration file, its captured output and exit status, and its log file read back as records.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::e2e {

// How long a test waits for the agent to reach a state or to exit: far beyond what any step
// should take, also under the sanitizers; on time-out the agent is killed so nothing hangs.
inline constexpr std::chrono::milliseconds kAgentBound{20'000};

struct ExitStatus {
  bool timed_out = false;     // still running at the bound: killed
  std::optional<int> code;    // exit code, when it exited
  std::optional<int> signal;  // the signal that ended it, when one did

  bool exited_with(int c) const { return !timed_out && code == c; }
  bool failed() const { return !timed_out && code && *code != 0; }
  bool killed_by(int s) const { return !timed_out && signal == s; }
  std::string describe() const;
};

class AgentProcess {
 public:
  // Starts `program` in `working_dir` with `arguments` (the agent takes none), stdin from
  // /dev/null, stdout and stderr into the two files (truncated), every signal at its default and
  // none blocked. Throws std::system_error if it cannot be started.
  AgentProcess(const std::filesystem::path& program, const std::filesystem::path& working_dir,
               std::filesystem::path stdout_path, std::filesystem::path stderr_path,
               const std::vector<std::string>& arguments = {});
  // Kills and reaps the agent if it still runs.
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void send_signal(int signal);
  // Waits for the exit; at the bound the agent is killed and the status says timed_out.
  ExitStatus wait(std::chrono::milliseconds bound = kAgentBound);

  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  bool reap(int flags);

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  std::filesystem::path stdout_path_;
  std::filesystem::path stderr_path_;
};

// --- the configuration file ---

struct AgentConfig {
  std::string id = "node-e2e-7";
  std::string secret = "e2e shared secret";  // in clear; the file holds it scrambled
  std::uint32_t spawn_limit = 4;
  std::string control_endpoint;
  std::string xray_endpoint;
  bool inbound_socks5_udp_enabled = true;
};

std::string base64_encode(std::string_view bytes);
// The secret as the configuration file holds it: its base64 text with one extra character at
// the agent's scrambling offset.
std::string scramble_secret(std::string_view secret);
// A JSON string literal.
std::string json_string(std::string_view text);
// The object form of the file.
std::string config_json(const AgentConfig& config);

void write_file(const std::filesystem::path& path, std::string_view text);
std::string read_file(const std::filesystem::path& path);

// --- the log file ---

struct LogLine {
  std::string time;
  std::string level;
  std::string target;
  std::string message;       // a record whose message held line breaks keeps them here
  bool well_formed = false;  // "[<RFC 3339 time with ms and numeric offset>] <LEVEL> <target>: "
};

// Splits the log text into records; a line that does not begin a record continues the one
// before it (a line before any record becomes a record that is not well formed).
std::vector<LogLine> parse_log(std::string_view text);
std::vector<LogLine> read_log(const std::filesystem::path& path);
bool is_log_time(std::string_view text);

// Polls `condition` until it holds or `bound` passes; the last answer.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds bound = kAgentBound);

}  // namespace korvane::e2e
