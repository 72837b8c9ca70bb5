// A discovery relay for Kestrune Ambrel, for trying it out and for a small group: it keeps one
// signed packet per endpoint key and hands it out again, over HTTPS (servers/beacon_store.hpp
// says what it takes). Run `discovery_relay --help` for its options.
//
//   PUT <path>/<z-base-32 key>: Content-Length of 72 to 1072 bytes, checked before the body is
//     read (else 413); a signature that does not verify: 400; a timestamp not newer than the
//     kept one: 409; one more than an hour ahead of the clock: 400; else kept, 204.
//   GET <path>/<key>: 200 with the kept payload, or 404; one that announces a body: 400 at once.
//   Another method: 405, from the head.
//
// Its URL for KR_DISCOVERY_RELAY is https://<address>:<port><path>, with no "/" at the end.
// Once it listens it prints "ready port=P" on standard output.
//
// With --control it reads control lines on standard input (for tests), and ends when that
// input ends:
//   fail N STATUS       answer the next N requests with STATUS
//   delay MS            wait MS milliseconds before every answer
//   body-next HEX       answer the next GET 200 with these bytes
//   endless-next        answer the next GET 200 with a chunked body that never ends
//   hang on|off         accept requests and never answer
//   counts              "ok puts=N gets=M"
//   stored KEY          "ok hex=<payload>" or "ok hex=-"

#include <boost/asio/io_context.hpp>
#include <charconv>
#include <chrono>
#include <iostream>
#include <sstream>

#include "diagnostics/log.hpp"
#include "encoding/text.hpp"
#include "servers/beacon_store.hpp"
#include "servers/certificate_summary.hpp"
#include "servers/command_line.hpp"
#include "servers/http_server.hpp"
#include "servers/lifetime.hpp"
#include "servers/server_log.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using servers::Reply;
using servers::Request;

constexpr std::uint16_t kDefaultPort = 7843;

const diagnostics::Logger kLog{"com.brevanolt.kestrune", "DiscoveryRelay"};

struct Relay {
  Relay(std::string p, servers::BeaconStore s) : path(std::move(p)), store(std::move(s)) {}

  std::string path;
  servers::BeaconStore store;
  int fail_count = 0;
  unsigned fail_status = 500;
  int delay_ms = 0;
  std::optional<Bytes> body_next;
  bool endless_next = false;
  bool hang = false;
  std::uint64_t puts = 0;
  std::uint64_t gets = 0;

  // The key text of a request target, when it names one under the path.
  std::optional<std::string> key_of(const std::string& target) const {
    if (target.size() <= path.size() + 1 || target.compare(0, path.size(), path) != 0 ||
        target[path.size()] != '/')
      return std::nullopt;
    return servers::BeaconStore::key_text(target.substr(path.size() + 1));
  }

  Reply with_switches(Reply r) const {
    r.delay = std::chrono::milliseconds(delay_ms);
    r.hang = hang;
    return r;
  }

  Reply status(unsigned code) const { return with_switches(Reply{code, {}, {}, false, false, false, {}}); }

  static std::optional<unsigned> check_head(const Request& head) {
    if (head.method == "GET") return std::nullopt;
    if (head.method != "PUT") return 405;
    const auto length = head.header("content-length");
    if (!length) return 411;
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (ec != std::errc() || end != length->data() + length->size()) return 400;
    if (n < servers::BeaconStore::kMinPayload || n > servers::BeaconStore::kMaxPayload) return 413;
    return std::nullopt;
  }

  Reply handle(const Request& req) {
    if (fail_count > 0) {
      --fail_count;
      return status(fail_status);
    }
    const auto key = key_of(req.target);
    if (!key) return status(404);
    if (req.method == "GET") {
      ++gets;
      if (endless_next) {
        endless_next = false;
        Reply r;
        r.chunked_forever = true;
        return with_switches(r);
      }
      if (body_next) {
        Reply r{200, {}, *body_next, false, false, false, {}};
        body_next.reset();
        return with_switches(r);
      }
      const auto kept = store.get(*key);
      if (!kept) return status(404);
      return with_switches(Reply{200, {}, *kept, false, false, false, {}});
    }
    if (req.method != "PUT") return status(405);
    ++puts;
    return status(store.put(*key, req.body, std::chrono::system_clock::now()));
  }

  std::string control(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "fail") {
      in >> fail_count >> fail_status;
    } else if (cmd == "delay") {
      in >> delay_ms;
    } else if (cmd == "body-next") {
      std::string h;
      in >> h;
      auto bytes = encoding::hex_decode(h);
      if (!bytes) return "error not hex";
      body_next = std::move(*bytes);
    } else if (cmd == "endless-next") {
      endless_next = true;
    } else if (cmd == "hang") {
      std::string v;
      in >> v;
      hang = v == "on";
    } else if (cmd == "counts") {
      return "ok puts=" + std::to_string(puts) + " gets=" + std::to_string(gets);
    } else if (cmd == "stored") {
      std::string key;
      in >> key;
      const auto kept = store.get(key);
      return "ok hex=" + (kept ? encoding::hex_encode(*kept) : std::string("-"));
    } else {
      return "error unknown command";
    }
    return "ok";
  }
};

}  // namespace

int main(int argc, char** argv) {
  servers::CommandLine line(
      "discovery_relay",
      "A discovery relay for Kestrune Ambrel, for trying it out and for a small group (not a public\n"
      "service): it keeps the signed address records that hosts publish and hands them to the\n"
      "computers that look them up, over HTTPS. Its URL for KR_DISCOVERY_RELAY is\n"
      "https://ADDRESS:PORT/beacon (with the default path, and no \"/\" at the end).",
      {{"cert", "FILE", "the server's certificate chain (PEM); required"},
       {"key", "FILE", "the certificate's private key (PEM); required"},
       {"address", "ADDRESS", "the address to listen on (default 127.0.0.1; 0.0.0.0 for every IPv4 address)"},
       {"port", "PORT", "the HTTPS port (default 7843; 0 for any free port)"},
       {"path", "PATH", "the path records are kept under (default /beacon)"},
       {"store", "FOLDER", "keep the records in FOLDER too, and take them back at start"},
       {"step-seconds", "S",
        "the time a connection has for its TLS handshake, and for its request (default 10)"},
       servers::log_level_option(),
       {"control", "", "read control lines on standard input and end when it ends (for tests)"}});
  if (!line.read(argc, argv) || !servers::start_log(line)) return line.exit_status();
  const auto port = line.number("port", kDefaultPort, 65535);
  const auto step = line.seconds("step-seconds", 10);
  if (!port || !step) return line.exit_status();
  const auto path = line.value("path").value_or("/beacon");
  if (path.empty() || path.front() != '/' || path.back() == '/') {
    line.fail("--path starts with \"/\" and does not end with one, not \u201c" + path + "\u201d");
    return line.exit_status();
  }
  if (!line.has("cert") || !line.has("key")) {
    line.fail("needs --cert and --key");
    return line.exit_status();
  }
  boost::system::error_code bad_address;
  const auto address =
      boost::asio::ip::make_address(line.value("address").value_or("127.0.0.1"), bad_address);
  if (bad_address) {
    line.fail("--address takes an IPv4 or IPv6 address, not \u201c" + *line.value("address") + "\u201d");
    return line.exit_status();
  }
  try {
    std::optional<std::filesystem::path> folder;
    if (const auto store = line.value("store")) folder = *store;
    Relay relay(path, servers::BeaconStore(folder));
    boost::asio::io_context io;
    servers::Server server(
        io, address, static_cast<std::uint16_t>(*port),
        servers::load_credentials(*line.value("cert"), *line.value("key")),
        [](const Request& head) { return Relay::check_head(head); },
        [&relay](const Request& req) { return relay.handle(req); },
        std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(*step)),
        servers::HttpLimits{.head = servers::HttpLimits{}.head, .body = servers::BeaconStore::kMaxPayload});
    server.start();
    const auto certificate = servers::summarize_certificate_file(*line.value("cert"));
    kLog.info("listening on {} port {} for HTTPS, records under {}, certificate {}", address.to_string(), server.port(),
              path, certificate ? certificate->text() : "that names nothing readable");
    if (certificate && certificate->expired(std::chrono::system_clock::now())) {
      kLog.warning("the certificate has expired: clients refuse this server until it is renewed");
    }
    servers::stop_on_signals(io, [](int signal) { kLog.info("stopping on signal {}", signal); });
    if (line.has("control")) {
      servers::start_control_loop(io, [&relay](const std::string& text) { return relay.control(text); });
    }
    std::cout << "ready port=" << server.port() << std::endl;
    io.run();
  } catch (const boost::system::system_error& e) {
    std::cerr << "discovery_relay: cannot listen on " << address.to_string() << " port " << *port << ": "
              << e.code().message() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "discovery_relay: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
