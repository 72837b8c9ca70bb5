#pragma once
// The relay server as a program: its options (relay_server --help) and the opening of what they
// name. The program (servers/relay_server.cpp) and the tests' launcher start a relay this way.
//
// With a certificate it listens for HTTPS on --port (7842 unless told otherwise) and answers QUIC
// address discovery on UDP --qad-port (7842; every engine asks its relays on that port); plain
// HTTP on --http-port only when asked for (and on --port when there is no certificate). Its URL
// for KR_RELAYS is https://<address>:<port>/.
//
// One thread: the program's main.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "servers/certificate_summary.hpp"
#include "servers/command_line.hpp"
#include "servers/relay_service.hpp"

namespace servers {

// The program's one-line summary, for its usage.
extern const char* const kRelaySummary;

// The relay's options, for a CommandLine.
[[nodiscard]] std::vector<Option> relay_options();

// What the options ask for.
struct RelayPlan {
  RelaySettings settings;
  boost::asio::ip::address address;
  std::uint16_t port = 7842;
  std::uint16_t qad_port = 7842;
  std::optional<std::uint16_t> http_port;
  std::optional<std::string> cert;
  std::optional<std::string> key;
};

// Reads the plan from `line` (read already, with relay_options()); none after saying what is
// wrong on standard error (line.exit_status() is then 2).
[[nodiscard]] std::optional<RelayPlan> read_relay_plan(CommandLine& line);

// What open_relay() opened.
struct OpenedRelay {
  std::string ready;                     // "ready [http=P] [https=Q qad=R]", for standard output
  std::vector<std::string> listening;    // "HTTPS on 0.0.0.0 port 7842", ..., for the log
  std::optional<CertificateSummary> certificate;
};

// Why open_relay() could not open something; what() is the sentence for standard error.
class OpenFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the certificate and opens the listeners of `plan` on `service`. Throws OpenFailure.
OpenedRelay open_relay(RelayService& service, const RelayPlan& plan);

}  // namespace servers
