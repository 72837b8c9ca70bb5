/*
 * Runs the relay: an HTTPS listener that answers from a BeaconService over a BeaconStore, with a
 * log of its limits and regular totals. run_discovery_relay builds the server, starts it, and
 * stays in the io_context's loop until that ends. Requests pass check_head on their head and then
 * the Serve function, both against the one service. report runs on the same io_context and
 * compares running totals with those of its last run.
 */
#include "servers/discovery_relay_server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <iostream>

#include <fmt/format.h>

#include "diagnostics/log.hpp"
#include "runtime/clock.hpp"
#include "servers/certificate_summary.hpp"
#include "servers/lifetime.hpp"
#include "servers/server_log.hpp"

namespace servers {

namespace {

// An empty Serve becomes the plain call to service.handle, so the request path never has to test
// for one.
DiscoveryRelayServer::Serve or_handle(DiscoveryRelayServer::Serve serve) {
  if (serve) return serve;
  return [](const Request& request, BeaconService& service) { return service.handle(request); };
}

}  // namespace

// The two handlers capture this, so the server must stay at one address for as long as http_
// lives. A failure to set up the listener leaves as an exception, which run_discovery_relay turns
// into exit status 1.
DiscoveryRelayServer::DiscoveryRelayServer(boost::asio::io_context& io, const DiscoveryRelayOptions& options,
                                           Serve serve)
    : io_(io),
      options_(options),
      // Nothing is asked of the service before start().
      http_(std::make_unique<HttpServer>(
          io, options.address, options.port, load_credentials(options.cert, options.key),
          [this](const Request& head) { return service_.check_head(head); },
          [this, serve = or_handle(std::move(serve))](const Request& request) {
            return serve(request, service_);
          },
          options.step, HttpLimits{.head = HttpLimits{}.head, .body = BeaconStore::kMaxPayload},
          options.bounds)),
      store_(options.store, options.limits, runtime::current_clock().wall_now()),
      service_(options.path, store_) {}

DiscoveryRelayServer::~DiscoveryRelayServer() {
  // The listener and its connections go before the store they answer from.
  http_.reset();
}

void DiscoveryRelayServer::start() {
  http_->start();
  // Read again from the file, for the log alone: if it cannot be summarized, the server still runs
  // and the line says so.
  const auto certificate = summarize_certificate_file(options_.cert);
  discovery_log().info("listening on {} port {} (HTTPS), records under {}, certificate {}",
                       options_.address.to_string(), port(), options_.path,
                       certificate ? certificate->text() : "that names nothing readable");
  if (const auto warning = certificate ? certificate->warning(runtime::current_clock().wall_now()) : std::nullopt) {
    discovery_log().warning("certificate {}: {}", certificate->text(), *warning);
  }
  const auto& bounds = options_.bounds;
  // The server may hold fewer connections than were asked for. The log then gives both numbers and
  // the descriptor limit; otherwise fewer stays empty and the line reads on without it.
  const auto most = http_->most_connections();
  std::string fewer;
  if (most < bounds.most) {
    rlimit descriptors{};
    ::getrlimit(RLIMIT_NOFILE, &descriptors);
    fewer = fmt::format(" (not the {} asked for: its descriptor limit, {}, allows no more)", bounds.most,
                        descriptors.rlim_cur);
  }
  // The wait for first bytes is shown as the smaller of its bound and the step, since the step
  // limits the handshake anyway: a bound of 5 s with a step of 2 s would read as 2 s.
  discovery_log().info(
      "limits: {} connections open at once{}, the next waiting to be accepted until one ends; {} of one "
      "client address before their request is read (the oldest silent one gives way); {} for a "
      "connection's first bytes, {} for its TLS handshake and {} for its request",
      most, fewer, bounds.pending_per_address, describe_duration(std::min(bounds.first_bytes, options_.step)),
      describe_duration(options_.step), describe_duration(options_.step));
  const auto keep_hours = std::chrono::duration_cast<std::chrono::hours>(options_.limits.keep).count();
  // A null file means the records live in memory only, so there is no path to name and nothing was
  // taken back.
  if (const auto* file = store_.file()) {
    discovery_log().info(
        "{} records taken back from {}; at most {} keys, records not stored anew for {} h dropped",
        store_.size(), file->path().string(), options_.limits.max_keys, keep_hours);
  } else {
    discovery_log().info(
        "records kept in memory only; at most {} keys, records not stored anew for {} h dropped",
        options_.limits.max_keys, keep_hours);
  }
  // The callback holds this, so the server must outlive the running of io_.
  report_every(io_, kReportPeriod, [this] { report(); });
}

void DiscoveryRelayServer::report() {
  // Old records are dropped before the line is put together, so "records kept" is the number left
  // afterwards.
  const auto dropped = store_.drop_unrefreshed(runtime::current_clock().wall_now());
  const auto period = service_.take_period();
  // accepted() is a running total. With 120 now and 100 at the last report, the line says 20, and
  // 120 is kept for the next one.
  const auto accepted = http_->accepted();
  auto failures = http_->failures().take();
  std::string line = std::to_string(http_->open_connections()) + " connections open, " +
                     std::to_string(accepted - accepted_before_) + " accepted";
  accepted_before_ = accepted;
  if (!failures.empty()) line += " (failed: " + failures + ")";
  line += "; " + std::to_string(store_.size()) + " records kept, " + std::to_string(period.counts.stored) +
          " stored, " + std::to_string(period.counts.refused) + " refused, " + std::to_string(dropped) +
          " dropped unrefreshed; " + std::to_string(period.counts.gets) + " looked up, " +
          std::to_string(period.counts.found) + " found";
  if (period.lines_held_back > 0) line += "; " + std::to_string(period.lines_held_back) + " record lines not written";
  discovery_log().info("in the last {} min: {}; memory {}", kReportPeriod.count(), line, resident_text());
}

int run_discovery_relay(const DiscoveryRelayOptions& options, DiscoveryRelayServer::Serve serve,
                        std::function<void(boost::asio::io_context&, DiscoveryRelayServer&)> started) {
  // Declared before server so that it is destroyed after it; the server's listener and timers work
  // on this io_context.
  boost::asio::io_context io;
  std::unique_ptr<DiscoveryRelayServer> server;
  try {
    // As far as the bound on connections needs, no further: the bound is what holds memory.
    raise_descriptor_limit(options.bounds.most + kOwnDescriptors);
    // Built inside the try, after the descriptor limit has been raised, so the server sees the
    // raised limit.
    server = std::make_unique<DiscoveryRelayServer>(io, options, std::move(serve));
  } catch (const boost::system::system_error& e) {
    std::cerr << "discovery_relay: cannot listen on " << options.address.to_string() << " port " << options.port
              << ": " << e.code().message() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "discovery_relay: " << e.what() << "\n";
    return 1;
  }
  server->start();
  stop_on_signals(io, [](int signal) {
    discovery_log().info("discovery_relay stopping on {}", signal == SIGTERM ? "SIGTERM" : "SIGINT");
  });
  // The hook runs before the ready line, so whatever it sets up is in place when a waiting process
  // reads that line.
  if (started) started(io, *server);
  // Gives the port really in use, which matters when 0 was asked for. std::endl flushes, so a
  // reader on a pipe gets it at once.
  std::cout << "ready port=" << server->port() << std::endl;
  io.run();
  return 0;
}

}  // namespace servers
