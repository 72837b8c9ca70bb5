#pragma once

// The HTTP/1.1 server side of the project's own servers (the discovery relay, and the tests'
// DNS over HTTPS and probe relay): over TCP, or over TLS with a certificate chain read from PEM
// files, one request per connection, read with servers/http_reader.hpp (not the client code it
// is used to test).
//
// Bounds: a request head (with its blank line) is at most `HttpLimits::head` bytes (16 KiB),
// however its bytes arrive, and a body at most `HttpLimits::body`: one announced longer is
// answered 413 before a byte of it is read, a chunked one is cut there, and a GET or HEAD that
// announces a body is answered 400 at once. A connection's first bytes must come within
// `first_bytes` of its accept, its TLS handshake must end within `step` of them, and the request
// (head and body) within `step` of the handshake, else the connection is closed, so idle
// connections do not hold descriptors; the deadlines run on the runtime kit's current clock.
//
// Connections are bounded (ConnectionBounds): at most `most` are open at once, and never more
// than the descriptor limit allows beside the process's own files (most_connections() says the
// bound in effect); at that many, accepting pauses (the kernel keeps new ones in the listening
// socket's backlog) until one ends, and nothing fails. Of the connections whose request has not
// been read whole, one client address holds at most `pending_per_address`; one more and the
// address's oldest silent one (else its oldest) gives way (pending_per_address.hpp), so one
// address cannot take the server from the others. A failed accept (out of descriptors, say) is
// tried again after a pause, so the server outlives it. Memory that many connections (a thousand
// or more) leave with the allocator as they end goes back to the system (heap_trim.hpp, a second
// later) each time the open ones have fallen to a quarter. Nothing is logged for single
// connections: their failures are counted (failures()), for the program's periodic report.
//
// Single-threaded: everything runs on the one io_context of the server process.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pellok_http/byte_stream.hpp"
#include "runtime/clock.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"
#include "servers/heap_trim.hpp"
#include "servers/http_reader.hpp"
#include "servers/pending_per_address.hpp"
#include "servers/server_log.hpp"
#include "tls/x509.hpp"

namespace servers {

// What a handler answers a request with: a status, headers and a body, sent with their length
// and "Connection: close".
struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
  // When set, the answer is this instead: it writes on the connection's stream itself (the
  // tests' servers answer so, as no sound server does). `socket` is the connection's descriptor.
  std::function<runtime::Awaitable<void>(pellok_http::ByteStream& stream, int socket)> write;
};

// The status line and headers of `reply`, with its Content-Length and "Connection: close", and
// the blank line.
[[nodiscard]] std::string reply_head(const Reply& reply);
// Writes `reply`'s head and body (not its `write`), then ends the sending direction; false when
// the client has gone.
runtime::Awaitable<bool> write_reply(pellok_http::ByteStream& stream, const Reply& reply);

// Decides, from the request head alone (its body is empty), whether to read its body: a status
// to answer at once (405, say) or none to go on.
using HeadCheck = std::function<std::optional<unsigned>(const Request& head)>;
using Handler = std::function<Reply(const Request& request)>;

// How long a connection may take over its TLS handshake, and over its request, unless told.
inline constexpr std::chrono::seconds kDefaultStep{10};

// Descriptors a server leaves for its own files (its store, its log, its listening socket)
// beside its connections: the descriptor limit less these (a quarter of it, when that is fewer)
// is the most connections it can hold.
inline constexpr std::size_t kOwnDescriptors = 64;

// How many connections a server keeps, and how long a silent one may stay.
struct ConnectionBounds {
  // Connections open at once, at most what the descriptor limit when the server is made allows
  // (see kOwnDescriptors). 0: as many as it allows.
  std::size_t most = 0;
  // Connections of one client address (address_group.hpp) whose request has not been read whole.
  std::size_t pending_per_address = 64;
  // The time from a connection's accept to its first bytes (the step, when that is shorter).
  runtime::Duration first_bytes = std::chrono::seconds(5);
};

class HttpServer {
 public:
  // Listens on `address`:`port` (0: any); with `tls`, TLS over every connection. Throws
  // boost::system::system_error when it cannot listen there.
  HttpServer(boost::asio::io_context& io, boost::asio::ip::address address, std::uint16_t port,
             std::shared_ptr<const tls::X509ServerCredentials> tls, HeadCheck check, Handler handler,
             runtime::Duration step = kDefaultStep, HttpLimits limits = {}, ConnectionBounds bounds = {});
  [[nodiscard]] std::uint16_t port() const;
  void start();
  // The most connections open at once: the bounds' `most`, or fewer when the descriptor limit
  // allows fewer.
  [[nodiscard]] std::size_t most_connections() const noexcept { return most_; }
  // Connections accepted and not yet answered or closed.
  [[nodiscard]] std::size_t open_connections() const noexcept { return activity_->open; }
  // Connections accepted since the start.
  [[nodiscard]] std::uint64_t accepted() const noexcept { return activity_->accepted; }
  // Connections open now whose request has not been read whole.
  [[nodiscard]] std::size_t pending_connections() const noexcept { return activity_->pending.size(); }
  // What went wrong with single connections (a TLS handshake that failed, a deadline, one that
  // gave way, a request refused as it was read, an accept that failed), counted by kind.
  [[nodiscard]] FailureCounts& failures() noexcept { return activity_->failures; }

 private:
  // Shared with each connection, which may outlive the server when the io_context ends after it.
  struct Activity {
    Activity(boost::asio::io_context& io, std::size_t most, std::size_t per_address)
        : room(most), pending(per_address), trim(io, std::chrono::seconds(1)) {}
    void opened();
    void closed();
    std::size_t open = 0;
    // Open connections when memory last went back, or the most since; 0: nothing to give back.
    std::size_t trim_mark = 0;
    std::uint64_t accepted = 0;
    FailureCounts failures;
    runtime::Semaphore room;  // a permit for each open connection
    PendingPerAddress pending;
    HeapTrim trim;
  };

  runtime::Awaitable<void> accept_loop();
  runtime::Awaitable<void> serve(boost::asio::ip::tcp::socket socket, runtime::SemaphorePermit room,
                                 runtime::CancellationToken way_out);

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<const tls::X509ServerCredentials> tls_;
  HeadCheck check_;
  Handler handler_;
  runtime::Duration step_;
  HttpLimits limits_;
  runtime::Duration first_bytes_;
  std::size_t most_;
  std::shared_ptr<Activity> activity_;
  // Last: its task is aborted before the acceptor goes.
  runtime::Task<void> accepting_;
};

// A chain and key from PEM files; throws std::runtime_error, naming the file, when they cannot
// be read or do not hold a certificate chain and its key.
std::shared_ptr<const tls::X509ServerCredentials> load_credentials(const std::string& chain_path,
                                                                   const std::string& key_path);

}  // namespace servers
