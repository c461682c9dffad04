/*
 * Replays recorded request groups from several threads and reports whether the calls succeeded.
 * Everything is prepared first: channels are connected, methods registered and request buffers
 * built, so that the worker loop does little but send. Workers then draw group indexes from a
 * shared counter, and the connection's mutex orders calls that meet on the same channel.
 */
#include "agent_bench/floor.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_bench/blocking.h"
#include "agent_bench/requests.h"
#include "runtime/byte_buffer.h"
#include "runtime/runtime.h"

namespace korvane::bench {
namespace {

struct Connection {
  std::shared_ptr<grpc::Channel> channel;
  std::mutex in_flight;  // one call at a time, as under the repository's lock
  std::deque<BlockingMethod> methods;

  // Prepared keeps the address of the result, which stays valid because emplace_back on a deque
  // moves no existing element.
  const BlockingMethod& method(const std::string& path) {
    std::lock_guard lock(in_flight);
    for (const auto& m : methods) {
      if (m.path() == path) return m;
    }
    return methods.emplace_back(path, channel);
  }
};

struct Prepared {
  Connection* connection;
  const BlockingMethod* method;
  grpc::ByteBuffer request;
};

}  // namespace

int run_floor(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: agent_bench floor ENDPOINT GROUPS_FILE WORKERS\n");
    return 2;
  }
  // The same gRPC set-up as the agent's, so that the ratio shows what the agent adds.
  runtime::stop_lock_order_tracking();
  const std::string endpoint = argv[0];
  const auto recorded = read_groups(argv[1]);
  const std::size_t workers = std::stoull(argv[2]);
  if (workers == 0) {
    std::fprintf(stderr, "floor: no workers\n");
    return 2;
  }

  std::vector<std::unique_ptr<Connection>> connections;
  for (std::size_t i = 0; i < client_count; ++i) {
    // Held by pointer, since a Connection contains a mutex and cannot be moved when the vector
    // grows.
    connections.push_back(std::make_unique<Connection>());
    connections.back()->channel = connect_like_agent(endpoint);
  }
  std::vector<std::vector<Prepared>> groups;
  for (const auto& group : recorded) {
    auto& prepared = groups.emplace_back();
    for (const auto& r : group) {
      const auto client = client_of(r.method);
      // An unknown method ends the run here, before a single request has been sent.
      if (!client) {
        std::fprintf(stderr, "floor: unknown method %s\n", r.method.c_str());
        return 2;
      }
      auto& connection = *connections[static_cast<std::size_t>(*client)];
      prepared.push_back({&connection, &connection.method(r.method), runtime::buffer_of(r.bytes)});
    }
  }

  std::atomic<std::size_t> next_group = 0;
  std::atomic<std::size_t> failures = 0;
  std::mutex first_failure_mu;
  std::string first_failure;
  std::latch start(static_cast<std::ptrdiff_t>(workers));
  const auto work = [&] {
    // Holds the first calls back until all workers exist.
    start.arrive_and_wait();
    grpc::ByteBuffer reply;
    for (;;) {
      // Each index goes to one worker. With 3 groups and 2 workers, 0 to 2 are replayed, and 3 and
      // 4 end the two threads.
      const std::size_t g = next_group.fetch_add(1);
      if (g >= groups.size()) return;
      for (const auto& r : groups[g]) {
        std::lock_guard lock(r.connection->in_flight);
        const auto status = r.method->call(r.request, reply);
        // Only the thread that raises the count from 0 records its message.
        if (!status.ok() && failures++ == 0) {
          std::lock_guard failure_lock(first_failure_mu);
          first_failure = r.method->path() + ": " + status.error_message();
        }
      }
    }
  };
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < workers; ++i) threads.emplace_back(work);
  // Must come before first_failure is read below without its mutex.
  threads.clear();  // joins

  if (failures > 0) {
    std::fprintf(stderr, "floor: %zu calls failed, the first %s\n", failures.load(),
                 first_failure.c_str());
    return 1;
  }
  return 0;
}

}  // namespace korvane::bench
