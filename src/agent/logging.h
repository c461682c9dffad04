// The agent's log output: one file, opened once in append mode, that receives every record at
// DEBUG or above as one line written and flushed under a lock.
#pragma once

#include <spdlog/sinks/sink.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "runtime/error.h"

namespace korvane::agent {

// What the file output reads the time from and writes its lines with; tests replace them.
struct FileSinkOptions {
  std::function<std::chrono::system_clock::time_point()> clock = [] {
    return std::chrono::system_clock::now();
  };
  // Same contract as write(2): bytes written, or -1 with errno set.
  std::function<ssize_t(int fd, const void* data, std::size_t size)> write =
      [](int fd, const void* data, std::size_t size) { return ::write(fd, data, size); };
};

// The sink that formats each record as
//   [2025-03-14T09:26:53.589+01:00] INFO korvane_agent: message
// in local time and writes it to `fd`, which it owns and closes. A line that cannot be written is
// reported on standard error instead.
std::shared_ptr<spdlog::sinks::sink> make_file_sink(int fd, FileSinkOptions options = {});

// Opens `path` for appending (created 0666 less the umask when missing; its directory is never
// created) and installs the file sink as the output of every logger.
runtime::Result<void> init_logging_at(const std::string& path);

// init_logging_at("logs/agent.log"), relative to the working directory.
runtime::Result<void> init_logging();

}  // namespace korvane::agent
