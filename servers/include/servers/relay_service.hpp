#pragma once
// The relay: its listeners, and each connection from accept to its end. Over HTTP (or HTTPS), GET
// "/ping" is 200, GET "/generate_204" is 204 with "x-pellok-response: response " followed by the
// request's "X-Pellok-Challenge", and "/relay" is let in by the admission (relay_admission.hpp)
// and then relayed (relay_hub.hpp); anything else is 404. Address discovery answers beside it on
// UDP (qad_server.hpp).
//
// Bounds. Before authentication a connection costs memory nobody has answered for, so at most
// `pending` connections are in the TLS accept, the request head or the challenge at once
// (pending_table.hpp); each of those steps must end within `step`, else the connection is closed.
// A request head is at most 16 KiB. A client address holds at most `per_address` relay
// connections (connections_per_address.hpp); one more is answered 429. What waits to be sent to a
// relay connection is bounded in frames (`queue`) and bytes (`queue_bytes`), with a budget of
// bytes for the connections of each client address and one for all; a relay connection that
// takes none of a write for `write_limit` is ended, one that reads however slowly stays
// (relay_hub.hpp), and what it held is given back to the system a second after it ends
// (heap_trim.hpp), as are the buffers of one that has been idle for a second, a second after it
// gave them back. An accept that fails (out of
// descriptors, say) is tried again after a pause.
//
// What it logs (category "RelayServer", through server_log.hpp), at info: each relay connection
// authenticated and ended (the key's first five bytes in hexadecimal, its duration, its bytes both
// ways, why it ended), for at most `logged_connections` connections a period, the rest counted;
// and every `totals_every` (once start_totals() was called) one line of totals, and one of the
// connections that failed before authentication in the period (a TLS handshake that failed, a step
// that took too long, one that gave way, ...), counted by kind, never one line each.
//
// One thread: the io_context it was made with. Deadlines and the totals' interval run on the
// runtime kit's current clock.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/cancellation.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "servers/qad_server.hpp"
#include "servers/relay_admission.hpp"
#include "servers/relay_hub.hpp"
#include "servers/server_log.hpp"
#include "tls/x509.hpp"

namespace servers {

struct RelaySettings {
  std::optional<std::string> token;  // the bearer token clients must present, if any
  std::size_t queue = 512;           // frames kept for a connection that reads slowly
  std::size_t queue_bytes = 512 * 1024;  // and their bytes
  // Bytes kept for the connections of one client address, and for all.
  std::size_t address_bytes = 16 * 1024 * 1024;
  std::size_t all_bytes = 256 * 1024 * 1024;
  // A relay connection that takes nothing of a write for so long is ended.
  runtime::Duration write_limit = std::chrono::seconds(30);
  std::size_t pending = 64;          // connections kept at once before they authenticate
  std::size_t per_address = 64;      // relay connections of one client address
  runtime::Duration step = std::chrono::seconds(10);
  QadLimits qad;
  runtime::Duration totals_every = kReportPeriod;
  std::uint64_t logged_connections = 300;  // connections logged a period; the rest are counted
};

class RelayService {
 public:
  // `admission`: how connections are let in; the relay's own (RelayAdmission with the token) when
  // null.
  RelayService(boost::asio::io_context& io, RelaySettings settings, std::shared_ptr<RelayAdmission> admission = nullptr);
  ~RelayService();
  RelayService(const RelayService&) = delete;
  RelayService& operator=(const RelayService&) = delete;

  // Listens on `endpoint` (port 0: any) over TLS with `tls`, plain HTTP without, and starts
  // accepting; the port. Throws boost::system::system_error when it cannot listen there.
  std::uint16_t listen(const boost::asio::ip::tcp::endpoint& endpoint,
                       std::shared_ptr<const tls::X509ServerCredentials> tls);
  // Answers address discovery on UDP `port` (0: any) of `address` and starts; the port. Throws
  // std::runtime_error when it cannot.
  std::uint16_t listen_qad(const boost::asio::ip::address& address, std::uint16_t port,
                           std::shared_ptr<const tls::X509ServerCredentials> credentials);
  // Logs the totals every `totals_every` from now on.
  void start_totals();

  struct Failures {
    std::uint64_t left = 0;          // clients that left (or reset) before their request was read
    std::uint64_t tls = 0;           // TLS handshakes that failed
    std::uint64_t step = 0;          // steps before authentication that took too long
    std::uint64_t gave_way = 0;      // pending connections closed for newer ones
    std::uint64_t no_http = 0;       // no HTTP request, or a head over the limit
    std::uint64_t refused = 0;       // upgrades answered with an error status (400, 401, ...)
    std::uint64_t per_address = 0;   // upgrades answered 429: their address held its bound
    std::uint64_t auth = 0;          // authentications that failed
    std::uint64_t accept = 0;        // accepts that failed (out of descriptors, say)
  };
  struct Figures {
    std::uint64_t accepted = 0;       // connections accepted since start
    std::uint64_t authenticated = 0;  // relay connections authenticated since start
    RelayHub::Figures relay;
    std::size_t addresses = 0;        // client addresses holding relay connections
    std::size_t pending = 0;
    std::size_t heard = 0;  // pending ones that have sent bytes, read or still waiting
    QadServer::Figures qad;
    Failures failures;           // since start
  };
  [[nodiscard]] Figures figures() const;
  // The totals line as start_totals() logs it.
  [[nodiscard]] std::string totals_line() const;

  [[nodiscard]] RelayHub& hub();

 private:
  struct State;
  struct Listener;
  static runtime::Awaitable<void> accept_loop(std::shared_ptr<State> state, Listener* listener);
  static runtime::Awaitable<void> serve(std::shared_ptr<State> state, boost::asio::ip::tcp::socket socket,
                                        std::shared_ptr<const tls::X509ServerCredentials> tls,
                                        runtime::CancellationToken way_out);
  static runtime::Awaitable<void> relay(std::shared_ptr<State> state,
                                        std::unique_ptr<pellok_relay::ws::WebSocket> socket,
                                        RelayHub::Key key, boost::asio::ip::address from);
  std::shared_ptr<State> state_;
};

}  // namespace servers
