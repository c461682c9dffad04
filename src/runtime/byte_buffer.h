// Conversions between gRPC's byte buffers and the plain bytes our own code reads and writes.
#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <string>

namespace korvane::runtime {

// The buffer's bytes in one string; empty if the buffer cannot be read.
std::string bytes_of(const grpc::ByteBuffer& buffer);
// A buffer holding a copy of `bytes`.
grpc::ByteBuffer buffer_of(const std::string& bytes);

}  // namespace korvane::runtime
