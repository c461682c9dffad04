// Signing of control-plane requests: every request carries the node id, the current time in
// whole seconds and a SHA-256 signature over that time wrapped around the node's secret. The
// secret itself goes into the digest only; it is never a metadata entry, a status text or a log
// line.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/error.h"
#include "runtime/metadata.h"

namespace korvane::control {

// Where the timestamp is cut to wrap it around the secret; the control plane checks signatures
// with the same offset.
inline constexpr std::size_t signature_split = 6;

inline constexpr std::string_view node_id_key = "x-node-id";
inline constexpr std::string_view timestamp_key = "x-timestamp";
inline constexpr std::string_view signature_key = "x-signature";

// timestamp[signature_split..] + secret + timestamp[..signature_split]. The timestamp must hold
// at least `signature_split` characters.
std::string signing_string(std::string_view timestamp, std::string_view secret);

// SHA-256 of the signing string as 64 lowercase hexadecimal digits; INTERNAL when OpenSSL cannot
// compute the digest.
runtime::Result<std::string> signature(std::string_view timestamp, std::string_view secret);

template <class M>
struct Request {
  M message;
  runtime::Metadata metadata;
};

// The three entries x-node-id, x-timestamp and x-signature, in that order, for a request built
// at `now`; or status 13 when no timestamp or digest can be formed, 3 "invalid node id" when the
// node id is not a valid metadata value (see runtime::check_metadata_value).
runtime::Result<runtime::Metadata> sign_metadata(std::string_view node_id, std::string_view secret,
                                                 std::chrono::system_clock::time_point now);

// Wraps `message` into a request signed with the wall clock's current time.
template <class M>
runtime::Result<Request<M>> make_request(std::string_view node_id, std::string_view secret,
                                         M message) {
  auto metadata = sign_metadata(node_id, secret, std::chrono::system_clock::now());
  if (!metadata) return runtime::propagate(metadata);
  return Request<M>{std::move(message), std::move(*metadata)};
}

}  // namespace korvane::control
