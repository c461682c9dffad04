// Shared pieces of the repository tests: running awaitables, connecting clients to the stand-in
// Xray-core, exact-byte expectations, and capturing the log lines the repositories write.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/error.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "support/fake_xray.h"

namespace korvane::repository::test {

using korvane::testing::FakeXray;
using runtime::StatusCode;
namespace method = korvane::testing::xray_method;

template <class T>
T run(asio::awaitable<T> operation) {
  return runtime::block_on(std::move(operation));
}

template <class Client>
Client connect(const std::string& endpoint, std::shared_ptr<runtime::CallGate> gate = nullptr) {
  auto client = run(Client::connect(endpoint, std::move(gate)));
  if (!client) throw std::runtime_error(client.error().message);
  return std::move(*client);
}

// Lower-case hex, one space between bytes: "08 01".
inline std::string hex(std::string_view bytes) {
  std::string out;
  for (const unsigned char c : bytes) {
    char pair[4];
    std::snprintf(pair, sizeof pair, out.empty() ? "%02x" : " %02x", c);
    out += pair;
  }
  return out;
}

// Bytes written as hex pairs and 'text' pieces (no blanks inside), separated by blanks:
// "0a 03 'bob' 12 00".
inline std::string wire(std::string_view layout) {
  std::string out;
  std::size_t i = 0;
  while (i < layout.size()) {
    if (layout[i] == ' ') {
      ++i;
      continue;
    }
    if (layout[i] == '\'') {
      const auto end = layout.find('\'', i + 1);
      if (end == std::string_view::npos) throw std::invalid_argument("unterminated text");
      out.append(layout.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    if (i + 1 >= layout.size()) throw std::invalid_argument("odd hex digit");
    out.push_back(static_cast<char>(std::stoi(std::string(layout.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// What an error value must be after a failed call: text and status.
inline std::string status_error_text(StatusCode code, const std::string& message) {
  return runtime::status_text(runtime::Status{code, message});
}

inline std::vector<std::string> methods_sent(const FakeXray& xray) {
  std::vector<std::string> methods;
  for (const auto& call : xray.calls()) methods.push_back(call.method);
  return methods;
}

inline std::optional<std::string> error_of(const runtime::Result<void>& result) {
  if (result) return std::nullopt;
  return result.error().message;
}

// Runs `operation` on a thread of its own while the first call of `method` is held at the
// stand-in; once it is held, `meanwhile` runs (to script what the following calls meet), then the
// call goes on.
template <class T, class F>
T run_holding_first_call(FakeXray& xray, std::string_view method, asio::awaitable<T> operation,
                         F meanwhile) {
  xray.inject(method, korvane::testing::StallCall{}, {.subject = std::nullopt, .times = 1});
  auto result = std::async(std::launch::async, [op = std::move(operation)]() mutable {
    return runtime::block_on(std::move(op));
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (xray.stalled_count() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(xray.stalled_count(), 1u);
  meanwhile();
  xray.release_stalled();
  return result.get();
}

using Script = std::function<void(FakeXray&)>;

// A refusal with code 2 of every call of `method` from now on.
inline Script refuse(std::string_view method, std::string message) {
  return [method, message](FakeXray& xray) {
    xray.refuse(method, grpc::StatusCode::UNKNOWN, message);
  };
}

// One outcome of a repository operation: what the stand-in meets, the operation, the error it ends
// with, what reached Xray-core, and how the record changed.
template <class Repository, class Snapshot>
struct OutcomeCase {
  const char* name;
  Script script;  // faults met by the operation's calls; may be empty
  std::function<asio::awaitable<runtime::Result<void>>(Repository&)> operation;
  std::optional<std::string> error;  // nullopt: success
  std::vector<std::string_view> sent;
  std::function<void(Snapshot&)> change;  // the record before, made into the one expected; empty:
                                          // unchanged
  Script after_first_call = {};  // if set: runs while the first call is held at the stand-in
};

// What the outcome cases of one repository share: how it is connected and seeded, its record in a
// comparable form, and the check that Xray-core holds what the record says.
template <class Repository, class Client, class Snapshot>
struct OutcomeFixture {
  std::function<void(Repository&)> seed;
  std::function<Snapshot(const Repository&)> snapshot;
  std::function<void(const Repository&, const FakeXray&)> expect_record_matches_xray;
  std::string_view held_method = {};  // the method whose first call `after_first_call` holds

  // Each case starts from a fresh stand-in and a fresh repository, seeded.
  void run(const std::vector<OutcomeCase<Repository, Snapshot>>& cases) const {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      FakeXray xray;
      Repository repository(connect<Client>(xray.endpoint()));
      seed(repository);
      xray.clear_calls();
      Snapshot expected = snapshot(repository);
      if (c.change) c.change(expected);
      if (c.script) c.script(xray);

      const auto result = c.after_first_call
                              ? run_holding_first_call(xray, held_method, c.operation(repository),
                                                       [&] { c.after_first_call(xray); })
                              : test::run(c.operation(repository));

      EXPECT_EQ(error_of(result), c.error);
      EXPECT_EQ(methods_sent(xray), std::vector<std::string>(c.sent.begin(), c.sent.end()));
      EXPECT_EQ(snapshot(repository), expected);
      expect_record_matches_xray(repository, xray);
    }
  }
};

struct LogLine {
  std::string target;
  spdlog::level::level_enum level;
  std::string text;

  bool operator==(const LogLine&) const = default;
};

inline void PrintTo(const LogLine& line, std::ostream* os) {
  *os << "[" << line.target << " " << spdlog::level::to_string_view(line.level).data() << "] "
      << line.text;
}

// Captures every log line of every target while it exists.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    if (!runtime::log::install_sink(sink_)) throw std::logic_error("a log sink is installed");
  }
  ~LogCapture() { runtime::log::reset_sink_for_tests(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex lines_mutex;
    std::vector<LogLine> lines;

    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mutex);
      lines.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                       std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}
  };

  std::shared_ptr<Sink> sink_;
};

}  // namespace korvane::repository::test
