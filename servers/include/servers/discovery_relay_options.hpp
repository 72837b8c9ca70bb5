#pragma once
// The discovery relay's command line, read the same way by the program and by the tests'
// launcher (which adds options of its own).

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "servers/beacon_store.hpp"
#include "servers/command_line.hpp"
#include "servers/http_server.hpp"

namespace servers {

struct DiscoveryRelayOptions {
  std::string cert;  // the certificate chain's file (PEM)
  std::string key;   // its private key's file (PEM)
  boost::asio::ip::address address;
  std::uint16_t port = 7843;
  std::string path = "/beacon";
  std::optional<std::filesystem::path> store;
  runtime::Duration step = std::chrono::seconds(10);
  BeaconStore::Limits limits;
  // --connections sets `most` (at most what the descriptor limit allows: HttpServer); the rest
  // is not on the command line. A few thousand: each idle TLS connection holds about 64 KiB.
  ConnectionBounds bounds{.most = 4096};
};

// The program's command line, with `extra` options after its own.
[[nodiscard]] CommandLine discovery_relay_command_line(std::vector<Option> extra = {});

// The options of a command line read; none after saying on standard error what is wrong
// (line.exit_status() is then 2).
[[nodiscard]] std::optional<DiscoveryRelayOptions> read_discovery_relay_options(CommandLine& line);

}  // namespace servers
