/*
 * Turns the relay's command line into a RelayPlan and opens the listeners the plan asks for.
 * read_relay_plan() checks the options and gives nothing if one is wrong; open_relay() relies on
 * those checks, then reports the ports really opened, or throws OpenFailure with a sentence that
 * says what could not be opened. A certificate decides the shape: with one, the relay serves HTTPS
 * and address discovery, and plain HTTP only on request; without one, plain HTTP alone.
 */
#include "servers/relay_program.hpp"

#include <chrono>

#include "servers/http_server.hpp"

namespace servers {

namespace {

namespace asio = boost::asio;

// Serves for both HTTPS and address discovery: one is TCP and the other UDP, so they can share the
// number. The help texts below spell it out and must change with it.
constexpr std::uint16_t kDefaultPort = 7842;

}  // namespace

const char* const kRelaySummary =
    "A relay server for Kestrune Ambrel, for trying it out and for a small group (not a public\n"
    "service): it carries packets between computers that cannot reach each other directly, and\n"
    "tells each computer the address it sees it under. Its URL for KR_RELAYS is\n"
    "https://ADDRESS:PORT/. It logs to the journal when systemd runs it, else to standard error:\n"
    "its start and its limits, each relay connection authenticated and ended, and every 5 minutes\n"
    "a line of totals.";

// The names must match those that read_relay_plan() asks for. The defaults in the texts are
// written by hand, while the code takes most of them from RelayPlan's settings, so a change there
// needs one here.
std::vector<Option> relay_options() {
  return {
      {"cert", "FILE", "the server's certificate chain (PEM); without it, plain HTTP only"},
      {"key", "FILE", "the certificate's private key (PEM)"},
      {"address", "ADDRESS", "the address to listen on (default 127.0.0.1; 0.0.0.0 for every IPv4 address)"},
      {"port", "PORT",
       "the HTTPS port, or with no certificate the HTTP port (default 7842; 0: any free port)"},
      {"qad-port", "PORT", "the UDP port of address discovery (default 7842, where every computer asks)"},
      {"http-port", "PORT", "also plain HTTP on PORT (0: any free port)"},
      {"token", "TEXT", "admit only clients that send \"authorization: Bearer TEXT\""},
      {"queue", "N", "frames kept for a client that reads slowly (default 512; 512 KiB of them at most)"},
      {"pending", "N", "connections kept at once before they authenticate (default 64)"},
      {"per-address", "N", "relay connections one client address may hold (default 64)"},
      {"qad-connections", "N", "address-discovery connections kept open at once (default 1000)"},
      {"step-seconds", "S", "the time each step before authentication may take (default 10)"}};
}

std::optional<RelayPlan> read_relay_plan(CommandLine& line) {
  RelayPlan plan;
  const auto port = line.number("port", kDefaultPort, 65535);
  const auto qad_port = line.number("qad-port", kDefaultPort, 65535);
  const auto queue = line.number("queue", plan.settings.queue, 1'000'000);
  const auto pending = line.number("pending", plan.settings.pending, 1'000'000);
  const auto per_address = line.number("per-address", plan.settings.per_address, 1'000'000);
  const auto qad_connections = line.number("qad-connections", plan.settings.qad.max_open, 1'000'000);
  const auto step = line.seconds("step-seconds", 10);
  if (!port || !qad_port || !queue || !pending || !per_address || !qad_connections || !step) return std::nullopt;
  // Read only when given, so that an absent option (no extra listener) stays distinct from 0 (any
  // free port).
  if (line.has("http-port")) {
    const auto http_port = line.number("http-port", 0, 65535);
    if (!http_port) return std::nullopt;
    plan.http_port = static_cast<std::uint16_t>(*http_port);
  }
  // True when just one of the two is given. open_relay() depends on this: it dereferences the key
  // whenever there is a certificate.
  if (line.has("cert") != line.has("key")) {
    line.fail("--cert and --key go together");
    return std::nullopt;
  }
  // Zero passes the upper bounds given to number(), so it is refused here. The ports are left out
  // because 0 has a meaning for them.
  if (*queue == 0 || *pending == 0 || *per_address == 0 || *qad_connections == 0) {
    line.fail("--queue, --pending, --per-address and --qad-connections take a number above 0");
    return std::nullopt;
  }
  boost::system::error_code bad_address;
  // Takes a numeric address, not a host name: "localhost" ends in the error below. The error code
  // keeps make_address() from throwing.
  plan.address = asio::ip::make_address(line.value("address").value_or("127.0.0.1"), bad_address);
  if (bad_address) {
    // The value can be dereferenced, since the default address parses and a failure therefore
    // means that the option was given.
    line.fail("--address takes an IPv4 or IPv6 address, not \u201c" + *line.value("address") + "\u201d");
    return std::nullopt;
  }
  // The bound of 65535 above makes the narrowing to 16 bits lossless.
  plan.port = static_cast<std::uint16_t>(*port);
  plan.qad_port = static_cast<std::uint16_t>(*qad_port);
  plan.cert = line.value("cert");
  plan.key = line.value("key");
  plan.settings.token = line.value("token");
  plan.settings.queue = static_cast<std::size_t>(*queue);
  plan.settings.pending = static_cast<std::size_t>(*pending);
  plan.settings.per_address = static_cast<std::size_t>(*per_address);
  plan.settings.qad.max_open = static_cast<std::size_t>(*qad_connections);
  // Goes through a double so that a fraction such as 2.5 seconds is kept, down to the tick of
  // runtime::Duration.
  plan.settings.step = std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(*step));
  return plan;
}

OpenedRelay open_relay(RelayService& service, const RelayPlan& plan) {
  OpenedRelay opened;
  opened.ready = "ready";
  // What is being opened, for the sentence when it cannot be.
  std::string opening;
  const std::string where = plan.address.to_string();
  try {
    std::shared_ptr<const tls::X509ServerCredentials> credentials;
    if (plan.cert) {
      // Loaded before any port is opened, so a bad certificate or key file fails with nothing
      // listening yet.
      credentials = load_credentials(*plan.cert, *plan.key);
      opened.certificate = summarize_certificate_file(*plan.cert);
    }
    auto http_port = plan.http_port;
    // Without a certificate, --port names the plain HTTP port, unless --http-port is given and
    // takes its place. With no options at all this gives plain HTTP on 7842.
    if (!credentials && !http_port) http_port = plan.port;
    if (http_port) {
      // Set before each attempt, so that the handlers below name the listener that failed. It
      // holds the port asked for, while `got` is the one opened, which differs when 0 was asked
      // for.
      opening = "plain HTTP on " + where + " port " + std::to_string(*http_port);
      const auto got = service.listen(asio::ip::tcp::endpoint(plan.address, *http_port), nullptr);
      opened.ready += " http=" + std::to_string(got);
      opened.listening.push_back("plain HTTP on " + where + " port " + std::to_string(got));
    }
    if (credentials) {
      opening = "HTTPS on " + where + " port " + std::to_string(plan.port);
      const auto got = service.listen(asio::ip::tcp::endpoint(plan.address, plan.port), credentials);
      // With a certificate, the default ports and --http-port 8080, the line ends up as "ready
      // http=8080 https=7842 qad=7842".
      opened.ready += " https=" + std::to_string(got);
      opened.listening.push_back("HTTPS on " + where + " port " + std::to_string(got));
      opening = "address discovery on " + where + " UDP port " + std::to_string(plan.qad_port);
      const auto qad = service.listen_qad(plan.address, plan.qad_port, credentials);
      opened.ready += " qad=" + std::to_string(qad);
      opened.listening.push_back("address discovery on " + where + " UDP port " + std::to_string(qad));
    }
  } catch (const boost::system::system_error& e) {
    // This handler must come first: system_error derives from std::exception, and the one below
    // would otherwise catch it.
    throw OpenFailure("cannot listen for " + opening + ": " + e.code().message());
  } catch (const std::exception& e) {
    // `opening` is still empty if the credentials failed, and then the message stands alone.
    throw OpenFailure((opening.empty() ? "" : "cannot open " + opening + ": ") + std::string(e.what()));
  }
  return opened;
}

}  // namespace servers
