// The one error vocabulary of every module: a status (a canonical gRPC code and a message) and a
// result that is either a value or the status of the failure.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::runtime {

// gRPC's canonical status codes, with gRPC's numbers: a status that came from a peer keeps its
// code, and the agent's own failures are filed under the code that fits them.
enum class StatusCode : int {
  ok = 0,
  cancelled = 1,
  unknown = 2,
  invalid_argument = 3,
  deadline_exceeded = 4,
  not_found = 5,
  already_exists = 6,
  permission_denied = 7,
  resource_exhausted = 8,
  failed_precondition = 9,
  aborted = 10,
  out_of_range = 11,
  unimplemented = 12,
  internal = 13,
  unavailable = 14,
  data_loss = 15,
  unauthenticated = 16,
};

struct Status {
  StatusCode code = StatusCode::ok;
  std::string message;

  bool ok() const { return code == StatusCode::ok; }
  bool operator==(const Status&) const = default;
};

// A value, or the status of the failure that stands in its place. Marked [[nodiscard]]: a call
// whose result is dropped is a failure nobody hears of.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Status> {
 public:
  using std::expected<T, Status>::expected;
  Result(std::expected<T, Status> other) : std::expected<T, Status>(std::move(other)) {}
};

// Passes the failure of `failed` on to the caller: `if (!r) return propagate(r);`.
template <class Failed>
auto propagate(Failed& failed) {
  return std::unexpected(std::move(failed.error()));
}

// A failure of our own with a fixed text: `return failure(StatusCode::not_found, "...");`.
inline std::unexpected<Status> failure(StatusCode code, std::string message) {
  return std::unexpected(Status{code, std::move(message)});
}

// The failure of a peer's call handed on as an error of ours: the same code, and the status's text
// form as the message, so that whoever shows the message shows the peer's code and message.
Status handed_on(const Status& status);

// `status` with `context` put in front of its message: "<context>: <message>", the same code.
Status with_context(std::string_view context, Status status);

// A status for the error number of a failed system call: "No such file or directory (os error
// 2)", its code by what the number means.
Status os_error(int error_number);

// Code name in upper camel case ("Unavailable", "InvalidArgument"), "Unknown" for codes out of
// range.
std::string_view status_code_name(StatusCode code);

// The one text form of a status embedded in error texts and log lines:
// status: Unavailable, message: "...", details: [], metadata: {}
std::string status_text(const Status& status);

// A text in double quotes with quote, backslash and control characters escaped, so that it
// never spans two lines: \" \\ \0 \t \r \n and \u{hex} for other non-printable characters.
std::string quoted(std::string_view text);

}  // namespace korvane::runtime
