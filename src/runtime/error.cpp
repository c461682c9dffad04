#include "runtime/error.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "runtime/utf8.h"

namespace korvane::runtime {

Status os_error(int error_number) {
  StatusCode code = StatusCode::unknown;
  switch (error_number) {
    case ENOENT:
    case ENOTDIR:
      code = StatusCode::not_found;
      break;
    case EACCES:
    case EPERM:
    case EROFS:
      code = StatusCode::permission_denied;
      break;
    case ENOSPC:
    case EDQUOT:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      code = StatusCode::resource_exhausted;
      break;
    default:
      break;
  }
  return {code, fmt::format("{} (os error {})", std::generic_category().message(error_number),
                            error_number)};
}

std::string_view status_code_name(StatusCode code) {
  static constexpr std::array<std::string_view, 17> names = {
      "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const auto index = static_cast<std::size_t>(code);
  if (index >= names.size()) return "Unknown";
  return names[index];
}

std::string status_text(const Status& status) {
  return fmt::format("status: {}, message: {}, details: [], metadata: {{}}",
                     status_code_name(status.code), quoted(status.message));
}

Status handed_on(const Status& status) { return {status.code, status_text(status)}; }

Status with_context(std::string_view context, Status status) {
  status.message = fmt::format("{}: {}", context, status.message);
  return status;
}

namespace {

bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;                       // C1 controls
  if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;  // line breaks, BOM
  return true;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = decode_utf8_char(text, i);
    if (!decoded) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const auto [cp, len] = *decoded;
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (printable(cp)) {
          out.append(text.substr(i, len));
        } else {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace korvane::runtime
