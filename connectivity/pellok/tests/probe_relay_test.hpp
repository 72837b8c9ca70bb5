// Tests against one probe_relay fixture on a loopback address of its own (its portal answer
// needs port 80), with a certificate for "relay.test" and that address from a test CA.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fakes.hpp"
#include "fixture_process/fixture_process.hpp"
#include "live_io.hpp"
#include "pellok_dns/dns_resolver.hpp"
#include "pellok_http/ca_roots.hpp"
#include "pellok_relay/relay_map.hpp"
#include "test_ca/test_ca.hpp"

namespace pellok::testing {

using fixture_process::FixtureProcess;
using fixture_process::fixture_program;
using pellok_base::RelayUrl;
using pellok_relay::RelayConfig;

// A derived test's constructor runs with the relay already up, so it can ask for the fixture's
// ports and replace resolver before its first probe.
class ProbeRelayTest : public LiveIoTest {
 protected:
  // One certificate covers both the name and the address, so a client may dial the relay by
  // either. The chain and key go to disk before the process starts, since it receives only their
  // paths.
  ProbeRelayTest() {
    const auto issued = ca.issue({"relay.test"}, {address});
    relay_process = std::make_unique<FixtureProcess>(
        fixture_program("probe_relay"),
        std::vector<std::string>{"--cert", dir.write("chain.pem", issued.chain_pem).string(), "--key",
                                 dir.write("key.pem", issued.key_pem).string(), "--address", address});
    // Only this fixture's CA goes in as a custom root, so a chain from another authority is
    // refused.
    tls = *pellok_http::CaRootsConfig::custom_roots({ca.der()}).client_config();
    relay_url = "https://" + address + ":" + std::to_string(relay_process->port("https")) + "/";
  }

  bool has_port_80() const { return relay_process->value("http") == "80"; }

  // The text must parse, as the result is dereferenced unchecked. The first nullopt leaves out the
  // address-discovery settings.
  std::shared_ptr<const RelayConfig> relay(const std::string& text) const {
    return std::make_shared<const RelayConfig>(RelayConfig{*RelayUrl::parse(text), std::nullopt, std::nullopt});
  }

  std::uint64_t count(const char* what) {
    return std::stoull(FixtureProcess::field(relay_process->command("counts"), what));
  }

  const std::string address = private_loopback();
  test_ca::TestCa ca;
  test_ca::TempDir dir;
  // Declared after dir, so on teardown the process handle goes before the directory holding its
  // certificate and key.
  std::unique_ptr<FixtureProcess> relay_process;
  std::shared_ptr<const pellok_http::TlsClientConfig> tls;
  std::string relay_url;
  pellok_dns::DnsResolver resolver = pellok_dns::DnsResolver::with_resolver(std::make_shared<StaticResolver>());
};

}  // namespace pellok::testing
