#include "runtime/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace korvane::runtime {
namespace {

using namespace std::string_view_literals;

TEST(StatusText, CodeNameAndQuotedMessage) {
  const struct {
    Status status;
    std::string_view text;
  } cases[] = {
      {{StatusCode::ok, ""}, R"(status: Ok, message: "", details: [], metadata: {})"},
      {{StatusCode::unavailable, "down"},
       R"(status: Unavailable, message: "down", details: [], metadata: {})"},
      {{StatusCode::invalid_argument, "a \"b\"\n"},
       R"(status: InvalidArgument, message: "a \"b\"\n", details: [], metadata: {})"},
      {{StatusCode::unauthenticated, "x"},
       R"(status: Unauthenticated, message: "x", details: [], metadata: {})"},
      // A code a peer may send that is none of the canonical ones.
      {{static_cast<StatusCode>(17), "x"},
       R"(status: Unknown, message: "x", details: [], metadata: {})"},
      {{static_cast<StatusCode>(-1), "x"},
       R"(status: Unknown, message: "x", details: [], metadata: {})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(status_text(c.status), c.text);
  }
}

TEST(StatusCodeName, EveryCanonicalCode) {
  constexpr std::string_view names[] = {
      "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  for (int code = 0; code < 17; ++code) {
    EXPECT_EQ(status_code_name(static_cast<StatusCode>(code)), names[code]) << code;
  }
}

TEST(HandedOn, KeepsTheCodeAndTakesTheTextForm) {
  const Status peer{StatusCode::unknown, "existing tag found"};
  EXPECT_EQ(handed_on(peer), (Status{StatusCode::unknown, status_text(peer)}));
}

TEST(WithContext, PutsTheContextBeforeTheMessageAndKeepsTheCode) {
  EXPECT_EQ(with_context("Failed to delete rule r", handed_on({StatusCode::unknown, "busy"})),
            (Status{StatusCode::unknown,
                    R"(Failed to delete rule r: status: Unknown, message: "busy", details: [], )"
                    R"(metadata: {})"}));
  EXPECT_EQ(with_context("loading config.json", {StatusCode::not_found, "gone"}),
            (Status{StatusCode::not_found, "loading config.json: gone"}));
}

TEST(OsError, TextAndCodeOfTheErrorNumber) {
  const struct {
    int error_number;
    StatusCode code;
    std::string_view message;
  } cases[] = {
      {ENOENT, StatusCode::not_found, "No such file or directory (os error 2)"},
      {EACCES, StatusCode::permission_denied, "Permission denied (os error 13)"},
      {ENOSPC, StatusCode::resource_exhausted, "No space left on device (os error 28)"},
      {EISDIR, StatusCode::unknown, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_number);
    EXPECT_EQ(os_error(c.error_number), (Status{c.code, std::string(c.message)}));
  }
}

TEST(Quoted, EscapesWhatWouldBreakTheLine) {
  const struct {
    std::string_view text;
    std::string_view quoted;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\0\t\r\n"sv, R"("\0\t\r\n")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                 // printable characters stay as they are
      {"\xc2\x85|\xe2\x80\xa8", R"("\u{85}|\u{2028}")"},  // C1 control, line separator
      {"\xef\xbb\xbf", R"("\u{feff}")"},                  // byte order mark
      {"\xff\xc3", R"("\xff\xc3")"},                      // bytes that are not UTF-8, one by one
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},              // an encoded surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.quoted));
    EXPECT_EQ(quoted(c.text), c.quoted);
  }
}

TEST(Propagate, PassesTheFailureOnUnchanged) {
  const auto inner = []() -> Result<int> { return failure(StatusCode::not_found, "none"); };
  const auto outer = [&]() -> Result<std::string> {
    auto value = inner();
    if (!value) return propagate(value);
    return std::to_string(*value);
  };
  const auto result = outer();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (Status{StatusCode::not_found, "none"}));
}

}  // namespace
}  // namespace korvane::runtime
