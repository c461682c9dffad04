// The floor: what the agent's Xray-core calls cost with no agent logic at all. It replays the
// requests the agent sent (recorded by the stand-in, byte for byte) with blocking gRPC calls over
// four channels made as the agent makes its own (inbound handler, outbound handler, routing,
// statistics), each request on the channel of the agent's client that sent it.
//
//   agent_bench floor ENDPOINT GROUPS_FILE WORKERS
//
// WORKERS threads each take the next whole group of the file (see requests.h) and send its
// requests one after the other. Like the agent, which holds a repository's lock across that
// repository's call and has one client per repository, at most one request per client is in
// flight: each client has a lock, held across each call on it. With one worker and one group
// this is the agent's start-up (every call after the previous one); with WORKERS = spawn_limit
// and one group per update it is the update loop's tasks, each applying one update's steps in
// order.
//
// Connections are made before the first request is sent. Exits 1 if any call fails.
#pragma once

namespace korvane::bench {

int run_floor(int argc, char** argv);

}  // namespace korvane::bench
