#include "control/signing.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>

namespace korvane::control {

namespace {

// Clears the copy of the secret held inside a signing string before its memory is given back.
struct CleansedString {
  std::string text;
  ~CleansedString() { OPENSSL_cleanse(text.data(), text.size()); }
};

runtime::Status timestamp_failure(std::string_view cause) {
  return {runtime::StatusCode::internal, fmt::format("Failed to get current timestamp: {}", cause)};
}

runtime::Result<std::string> timestamp_text(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) {
    return std::unexpected(timestamp_failure("the system clock is set before the Unix epoch"));
  }
  // Truncation towards zero: the fraction of the second is dropped.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  std::string text = fmt::format("{}", seconds);
  if (text.size() < signature_split) {
    return std::unexpected(timestamp_failure(fmt::format(
        "the timestamp {} is shorter than {} digits, too close to the Unix epoch to sign", text,
        signature_split)));
  }
  return text;
}

}  // namespace

std::string signing_string(std::string_view timestamp, std::string_view secret) {
  std::string out;
  out.reserve(timestamp.size() + secret.size());
  out.append(timestamp.substr(signature_split));
  out.append(secret);
  out.append(timestamp.substr(0, signature_split));
  return out;
}

runtime::Result<std::string> signature(std::string_view timestamp, std::string_view secret) {
  const CleansedString input{signing_string(timestamp, secret)};
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(input.text.data(), input.text.size(), digest.data(), &length, EVP_sha256(),
                 nullptr) != 1) {
    // Only a broken OpenSSL installation fails here.
    return std::unexpected(runtime::Status{runtime::StatusCode::internal, "SHA-256 digest failed"});
  }
  static constexpr std::string_view hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0x0F]);
  }
  return out;
}

runtime::Result<runtime::Metadata> sign_metadata(std::string_view node_id, std::string_view secret,
                                                 std::chrono::system_clock::time_point now) {
  auto timestamp = timestamp_text(now);
  if (!timestamp) return runtime::propagate(timestamp);
  auto digest = signature(*timestamp, secret);
  if (!digest) return runtime::propagate(digest);

  // The timestamp holds decimal digits only and the signature hexadecimal digits only: of the
  // three values, only the node id can break the metadata rule.
  if (runtime::check_metadata_value(node_id) == runtime::MetadataValue::invalid) {
    return runtime::failure(runtime::StatusCode::invalid_argument, "invalid node id");
  }
  runtime::Metadata metadata;
  metadata.reserve(3);
  metadata.emplace_back(node_id_key, node_id);
  metadata.emplace_back(timestamp_key, std::move(*timestamp));
  metadata.emplace_back(signature_key, std::move(*digest));
  return metadata;
}

}  // namespace korvane::control
