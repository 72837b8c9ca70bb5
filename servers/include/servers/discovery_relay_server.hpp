#pragma once
// The discovery relay as it runs: its store (servers/beacon_store.hpp), its HTTP side
// (servers/beacon_service.hpp) on an HTTPS server (servers/http_server.hpp), and its log: at
// start the address, port, path, certificate (names and expiry), its limits (the connections it
// keeps open at once, fewer than asked when the descriptor limit allows fewer, those of one
// address before their request, the deadlines) and the records taken back;
// every kReportPeriod a line of totals (connections open and accepted, the connections that
// failed by kind, records kept, stored, refused and dropped, look-ups, resident memory), after
// dropping the records nobody refreshed in time. The program and the tests' launcher both run
// it; the launcher serves through a handler of its own around the service's.
//
// One thread: the io_context's (but the store's file is written anew on a thread of its own:
// servers/record_file.hpp).

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "servers/beacon_service.hpp"
#include "servers/beacon_store.hpp"
#include "servers/discovery_relay_options.hpp"
#include "servers/http_server.hpp"

namespace servers {

class DiscoveryRelayServer {
 public:
  // How requests are answered, given the service: the service's own handle unless told.
  using Serve = std::function<Reply(const Request& request, BeaconService& service)>;

  // Reads the certificate, listens, and then opens the store (which locks its folder, reads its
  // file and writes it anew): a relay that cannot listen, or whose store another relay keeps,
  // has written nothing. Throws boost::system::system_error when it cannot listen,
  // std::runtime_error (naming the file or the folder) when the certificate or the store cannot
  // be read or the store is another's.
  DiscoveryRelayServer(boost::asio::io_context& io, const DiscoveryRelayOptions& options, Serve serve = {});
  ~DiscoveryRelayServer();
  DiscoveryRelayServer(const DiscoveryRelayServer&) = delete;
  DiscoveryRelayServer& operator=(const DiscoveryRelayServer&) = delete;

  // Accepts connections, logs the start and writes the totals from now on.
  void start();
  [[nodiscard]] std::uint16_t port() const { return http_->port(); }
  [[nodiscard]] BeaconService& service() noexcept { return service_; }
  [[nodiscard]] HttpServer& http() noexcept { return *http_; }
  // Drops the records nobody refreshed in time and logs the totals of the period that ends.
  void report();

 private:
  boost::asio::io_context& io_;
  DiscoveryRelayOptions options_;
  std::unique_ptr<HttpServer> http_;  // made first: see the constructor
  BeaconStore store_;
  BeaconService service_;
  std::uint64_t accepted_before_ = 0;
};

// The program's run: the server on `options` until SIGTERM or SIGINT, "ready port=P" on
// standard output once it listens. `started` (when given) is called then, before the ready
// line (the launcher starts its control lines there), and `serve` answers as above. It first
// raises the soft descriptor limit as far as `options.bounds.most` connections need (never past
// the hard limit, which then bounds them). Returns the exit status: 0 after a signal (or when
// `started` stopped the io_context), 1 when it could not start (said on standard error).
int run_discovery_relay(const DiscoveryRelayOptions& options, DiscoveryRelayServer::Serve serve = {},
                        std::function<void(boost::asio::io_context&, DiscoveryRelayServer&)> started = {});

}  // namespace servers
