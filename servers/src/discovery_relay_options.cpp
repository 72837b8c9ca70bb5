/*
 * Defines the relay's command line and turns the parsed arguments into DiscoveryRelayOptions.
 * discovery_relay_command_line builds the option table and help text; the caller runs read on it
 * and then passes it to read_discovery_relay_options. That function checks each value, reports a
 * bad one through the CommandLine, and returns nullopt so that no half-checked options get out.
 */
#include "servers/discovery_relay_options.hpp"

#include "servers/server_log.hpp"

namespace servers {

namespace {

// These defaults come from default-constructed options and serve both the help text and the
// fallbacks, so the two cannot drift apart.
const std::uint64_t kDefaultConnections = DiscoveryRelayOptions{}.bounds.most;
constexpr std::uint64_t kDefaultMaxKeys = BeaconStore::Limits{}.max_keys;
constexpr auto kDefaultKeepHours = std::chrono::duration_cast<std::chrono::hours>(BeaconStore::Limits{}.keep).count();

}  // namespace

CommandLine discovery_relay_command_line(std::vector<Option> extra) {
  std::vector<Option> options{
      {"cert", "FILE", "the server's certificate chain (PEM); required"},
      {"key", "FILE", "the certificate's private key (PEM); required"},
      {"address", "ADDRESS", "the address to listen on (default 127.0.0.1; 0.0.0.0 for every IPv4 address)"},
      {"port", "PORT", "the HTTPS port (default 7843; 0 for any free port)"},
      {"path", "PATH", "the path records are kept under (default /beacon)"},
      {"store", "FOLDER", "keep the records in FOLDER/records too, and take them back at start"},
      {"connections", "N",
       "keep at most N connections open at once (default " + std::to_string(kDefaultConnections) +
           "; the next waits to be accepted; fewer when the descriptor limit allows fewer)"},
      {"max-keys", "N",
       "keep records of at most N keys (default " + std::to_string(kDefaultMaxKeys) +
           "; then new keys get 507, kept ones stay)"},
      {"keep-hours", "H",
       "drop records nobody stored anew for H hours (default " + std::to_string(kDefaultKeepHours) +
           "; hosts do every 5 minutes)"},
      {"step-seconds", "S", "the time a connection has for its TLS handshake, and for its request (default 10)"},
      log_level_option(),
  };
  // The caller's own options follow the built-in ones. They are not looked at in this file, so
  // whoever adds them reads them from the CommandLine.
  options.insert(options.end(), extra.begin(), extra.end());
  // No option changes these bounds, so the help can quote their default values.
  const ConnectionBounds fixed;
  const auto bounds =
      "Of one client address it keeps at\nmost " + std::to_string(fixed.pending_per_address) +
      " connections whose request has not been read (the oldest silent one gives way), and it\n"
      "closes a connection that sends nothing within " +
      describe_duration(fixed.first_bytes) + ".";
  return CommandLine(
      "discovery_relay",
      "A discovery relay for Kestrune Ambrel, for trying it out and for a small group (not a public\n"
      "service): it keeps the signed address records that hosts publish and hands them to the\n"
      "computers that look them up, over HTTPS. Its URL for KR_DISCOVERY_RELAY is\n"
      "https://ADDRESS:PORT/beacon (with the default path, and no \"/\" at the end). It logs to the\n"
      "journal when systemd runs it, else to standard error: its start with its limits, each record\n"
      "stored or refused, and every 5 minutes a line of totals. " +
          bounds,
      std::move(options));
}

std::optional<DiscoveryRelayOptions> read_discovery_relay_options(CommandLine& line) {
  DiscoveryRelayOptions out;
  // The five numbers are all read before the result is judged, so a command line with several bad
  // numbers gets a message for each.
  const auto port = line.number("port", out.port, 65535);
  const auto step = line.seconds("step-seconds", 10);
  const auto connections = line.number("connections", kDefaultConnections, 1'000'000);
  const auto max_keys = line.number("max-keys", kDefaultMaxKeys, 100'000'000);
  // Caps the keep time at 24 * 365 * 10 = 87,600 hours, ten years.
  const auto keep_hours = line.number("keep-hours", static_cast<std::uint64_t>(kDefaultKeepHours), 24 * 365 * 10);
  if (!port || !step || !connections || !max_keys || !keep_hours) return std::nullopt;
  // number() lets 0 through, which is right for --port, where it asks for any free port. The other
  // three need their own check here.
  if (*connections == 0 || *max_keys == 0 || *keep_hours == 0) {
    line.fail("--connections, --max-keys and --keep-hours take a number above 0");
    return std::nullopt;
  }
  out.bounds.most = static_cast<std::size_t>(*connections);
  out.port = static_cast<std::uint16_t>(*port);
  // Goes through a duration of double, so a fraction counts: "0.5" becomes half a second.
  out.step = std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(*step));
  out.limits.max_keys = static_cast<std::size_t>(*max_keys);
  out.limits.keep = std::chrono::hours(*keep_hours);
  out.path = line.value("path").value_or("/beacon");
  // The empty test comes first because front() and back() need a character. A lone "/" is refused
  // as well, since it also ends with one.
  if (out.path.empty() || out.path.front() != '/' || out.path.back() == '/') {
    line.fail("--path starts with \"/\" and does not end with one, not \u201c" + out.path + "\u201d");
    return std::nullopt;
  }
  if (!line.has("cert") || !line.has("key")) {
    line.fail("needs --cert and --key");
    return std::nullopt;
  }
  out.cert = *line.value("cert");
  out.key = *line.value("key");
  boost::system::error_code bad_address;
  out.address = boost::asio::ip::make_address(line.value("address").value_or("127.0.0.1"), bad_address);
  if (bad_address) {
    // The default address always parses, so a failure means --address was given and its value can
    // be dereferenced.
    line.fail("--address takes an IPv4 or IPv6 address, not \u201c" + *line.value("address") + "\u201d");
    return std::nullopt;
  }
  // Without --store the field keeps its default, and the server then works from memory if that
  // names no folder.
  if (const auto store = line.value("store")) out.store = *store;
  return out;
}

}  // namespace servers
