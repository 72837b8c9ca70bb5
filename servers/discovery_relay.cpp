// A discovery relay for Kestrune Ambrel, for trying it out and for a small group: it keeps one
// signed record per endpoint key and hands it out again, over HTTPS. What it answers is in
// servers/beacon_service.hpp, what it keeps and for how long in servers/beacon_store.hpp, what it
// logs in servers/discovery_relay_server.hpp. Run `discovery_relay --help` for its options.
//
// Its URL for KR_DISCOVERY_RELAY is https://<address>:<port><path>, with no "/" at the end.
// Once it listens it prints "ready port=P" on standard output.

#include "servers/discovery_relay_options.hpp"
#include "servers/discovery_relay_server.hpp"
#include "servers/server_log.hpp"

int main(int argc, char** argv) {
  auto line = servers::discovery_relay_command_line();
  if (!line.read(argc, argv) || !servers::start_log(line)) return line.exit_status();
  const auto options = servers::read_discovery_relay_options(line);
  if (!options) return line.exit_status();
  return servers::run_discovery_relay(*options);
}
