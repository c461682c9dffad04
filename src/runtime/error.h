// Error values shared by every module: a message, and the gRPC status or the kind of cause it
// came from.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::runtime {

// A gRPC status as it travels between our modules: numeric code and message.
struct GrpcStatus {
  int code = 0;
  std::string message;

  bool ok() const { return code == 0; }
  bool operator==(const GrpcStatus&) const = default;
};

enum class ErrorKind {
  message,      // a short fixed text of a record-level check
  grpc_status,  // a failed call; `status` holds it
  transport,    // a channel that could not be set up
  io,
  json,
  base64,
  utf8,
  secret_format,
};

struct Error {
  ErrorKind kind = ErrorKind::message;
  std::string message;               // the error's own text, without a chain of causes
  std::optional<GrpcStatus> status;  // the status the error came from, where there is one

  static Error text(std::string message) { return {ErrorKind::message, std::move(message), {}}; }
  static Error of(ErrorKind kind, std::string message) { return {kind, std::move(message), {}}; }
  // An error that is the status itself: its text is the status's text form.
  static Error from_status(GrpcStatus status);
  // An error whose text is a sentence wrapped around the status.
  static Error wrapping(std::string message, GrpcStatus status);
};

template <class T>
using Result = std::expected<T, Error>;
template <class T>
using StatusOr = std::expected<T, GrpcStatus>;

// gRPC status codes we name in code.
namespace code {
inline constexpr int ok = 0;
inline constexpr int cancelled = 1;
inline constexpr int unknown = 2;
inline constexpr int invalid_argument = 3;
inline constexpr int deadline_exceeded = 4;
inline constexpr int not_found = 5;
inline constexpr int already_exists = 6;
inline constexpr int resource_exhausted = 8;
inline constexpr int failed_precondition = 9;
inline constexpr int out_of_range = 11;
inline constexpr int unimplemented = 12;
inline constexpr int internal = 13;
inline constexpr int unavailable = 14;
}  // namespace code

// Code name in upper camel case ("Unavailable", "InvalidArgument"), "Unknown" for codes out of
// range.
std::string_view status_code_name(int code);

// The one text form of a status embedded in error texts and log lines:
// status: Unavailable, message: "...", details: [], metadata: {}
std::string status_text(const GrpcStatus& status);

// A text in double quotes with quote, backslash and control characters escaped, so that it
// never spans two lines: \" \\ \0 \t \r \n and \u{hex} for other non-printable characters.
std::string quoted(std::string_view text);

}  // namespace korvane::runtime
