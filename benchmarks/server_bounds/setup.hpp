#pragma once
// What every scenario of bench_server_bounds shares: the programs under test, a certificate for
// them from a CA made for the run, the client settings that trust it, a private folder for
// logs and stores, the servers started as a person starts them (only options that every version
// of the programs takes), and the printing of figures.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "pellok_http/ca_roots.hpp"
#include "runtime/task.hpp"
#include "server_process.hpp"

namespace bench_server_bounds {

struct Setup {
  std::string relay_program;
  std::string discovery_program;
  // Smaller sizes and shorter waits, for a quick look.
  bool quick = false;
  std::filesystem::path dir;
  std::string cert;  // for 127.0.0.1 and localhost
  std::string key;
  std::shared_ptr<const pellok_http::TlsClientConfig> tls;  // trusts only this run's CA
};

struct Relay {
  std::unique_ptr<ServerProcess> process;
  std::uint16_t port = 0;      // HTTPS
  std::uint16_t qad_port = 0;  // UDP, address discovery
};

// relay_server on 127.0.0.1 with the run's certificate; its output in dir/`name`.out and .err.
Relay start_relay(const Setup& setup, const std::string& name,
                  std::optional<std::uint64_t> fd_soft_limit = {});

struct Discovery {
  std::unique_ptr<ServerProcess> process;
  std::uint16_t port = 0;
  std::filesystem::path store;  // empty when it keeps records in memory only
};

// discovery_relay on 127.0.0.1 with the run's certificate, keeping its records in
// dir/`name`-store when `with_store`; `fd_hard_limit`: its hard limit of open descriptors (which
// it raises its soft limit to), the benchmark's own unless given.
Discovery start_discovery(const Setup& setup, const std::string& name, bool with_store,
                          std::optional<std::uint64_t> fd_hard_limit = {});

// Runs `op` on `io` until it ends (other work on `io` stays); rethrows what it throws.
void run(boost::asio::io_context& io, runtime::Awaitable<void> op);

// Runs `work(t)` for t from 0 to `threads` - 1, each on an io_context and a thread of its own,
// until all have ended; rethrows the first failure. For clients that would otherwise be slower
// than the server they measure.
void run_on_threads(std::size_t threads, const std::function<runtime::Awaitable<void>(std::size_t)>& work);

// Closes a client socket with a reset, so that nothing lingers on either side.
void close_with_reset(int fd);

// For clients that make many TCP connections at once on an epoll set (the floods). Begins
// connecting the non-blocking socket `fd` to 127.0.0.1:`port`, from the loopback address `from`
// (host order) when given, and adds it to `epoll` for the connect's end: false, errno saying why,
// when that fails at once.
bool begin_connect(int epoll, int fd, std::uint16_t port, std::optional<std::uint32_t> from = std::nullopt);
// The connection begun on `fd` has ended its connect, as `events` from epoll say: true when it
// was made (`fd` is then watched for the server's bytes or its close); else false, `error` the
// socket's error (0 when only epoll said it failed).
bool end_connect(int epoll, int fd, std::uint32_t events, int& error);

// Prints "label: value unit" with `decimals` places.
void figure(const std::string& label, double value, const std::string& unit, int decimals = 1);
// Prints "label: text", for outcomes that are words.
void outcome(const std::string& label, const std::string& text);

}  // namespace bench_server_bounds
