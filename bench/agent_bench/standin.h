// The benchmark's stand-in Xray-core: the tests' stand-in (support/fake_xray.h), run as a process
// of its own so that its work never counts as the client's, with the probe of probe.h beside it.
//
//   agent_bench xray-standin DIR [unix]
//
// The stand-in listens on DIR/xray.sock (with "unix") or on 127.0.0.1 with a port the system
// picks, the probe on DIR/probe.sock; it writes the two endpoints, one a line, to DIR/endpoints
// and runs until SIGTERM or SIGINT.
#pragma once

namespace korvane::bench {

int run_standin(int argc, char** argv);

}  // namespace korvane::bench
