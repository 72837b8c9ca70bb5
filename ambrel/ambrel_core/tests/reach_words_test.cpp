// What the host says of a relay or a discovery relay that does not serve it: the errors its
// clients raise, as they chain them, said as one clause in words that names what to mend.
#include "reach_words.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "pellok/active_relay.hpp"
#include "pellok/beacon_relay_error.hpp"
#include "pellok_dns/engine_error.hpp"
#include "pellok_dns/lookup_error.hpp"
#include "pellok_http/http_exchange.hpp"
#include "pellok_http/stream_errors.hpp"
#include "pellok_relay/client.hpp"

namespace ambrel_core::reach_words {
namespace {

using diagnostics::Error;

// A discovery request whose HTTP client could not resolve the relay's name: seven staggered
// attempts, each failing for both address families with `why`.
Error unresolved(pellok_dns::DnsLookupErrc why) {
  std::vector<Error> attempts;
  for (int i = 0; i < 7; ++i) attempts.push_back(pellok_dns::resolve_both(Error(why), Error(why)));
  return Error(pellok::BeaconRelayErrc::HttpSend)
      .with_source(
          Error(pellok_http::HttpErrc::Resolve).with_source(pellok_dns::StaggeredError(attempts).to_error()));
}

// A relay dial that failed with `cause` under the dial's own errors.
Error relay_dial(Error cause) {
  return Error(pellok::RelayConnectionErrc::Dial)
      .with_source(Error(pellok::ActiveRelayDialErrc::Connect).with_source(std::move(cause)));
}

TEST(ReachWords, EachCauseInWords) {
  const std::string relay = "https://relay.example.net:7842/";
  const std::string beacon = "https://discovery.example.net/beacon";
  const struct {
    const char* what;
    Error error;
    const std::string& url;
    Server server;
    std::string said;
  } cases[] = {
      {"a name that exists nowhere", unresolved(pellok_dns::DnsLookupErrc::NxDomain), beacon,
       Server::Discovery, "its name discovery.example.net does not exist"},
      {"name servers that do not answer", unresolved(pellok_dns::DnsLookupErrc::Timeout), beacon,
       Server::Discovery, "no name server answered for its name discovery.example.net"},
      {"no name server at all",
       Error(pellok_http::HttpErrc::Resolve).with_source(Error(pellok_dns::DnsEngineErrc::NoNameservers)),
       relay, Server::Relay, "this computer has no name server to look up relay.example.net"},
      {"a name without addresses", Error(pellok_http::HttpErrc::Resolve), relay, Server::Relay,
       "its name relay.example.net has no address"},
      {"a port where nothing listens",
       relay_dial(
           Error(pellok_relay::ConnectErrc::Dial)
               .with_source(Error(pellok_http::HttpErrc::Connect)
                                .with_source(pellok_http::io_error(boost::asio::error::connection_refused)))),
       relay, Server::Relay, "nothing accepts connections at relay.example.net:7842"},
      {"a certificate of an unknown authority",
       relay_dial(Error(pellok_relay::ConnectErrc::Tls)
                      .with_source(Error(pellok_http::StreamErrc::TlsUnknownIssuer))),
       relay, Server::Relay,
       "its certificate is issued by an authority this computer does not trust (add that authority's "
       "certificate "
       "to the file KR_EXTRA_ROOTS names)"},
      {"a certificate for another name",
       Error(pellok::BeaconRelayErrc::HttpSend).with_source(Error(pellok_http::StreamErrc::TlsWrongName)),
       beacon, Server::Discovery, "its certificate is not valid for discovery.example.net"},
      {"a relay that refuses relay connections",
       relay_dial(Error(pellok_relay::ConnectErrc::UnexpectedUpgradeStatus,
                        "Unexpected status during upgrade: 503 Service Unavailable")
                      .with_field("code", "503 Service Unavailable")),
       relay, Server::Relay, "it refuses relay connections (it answered 503 Service Unavailable)"},
      {"a discovery relay that answers 503", pellok::http_request_error(503), beacon, Server::Discovery,
       "it answered 503 Service Unavailable"},
      {"a path no discovery relay serves", pellok::http_request_error(404), beacon, Server::Discovery,
       "it answered 404 Not Found: nothing takes records at that path, so check the path of "
       "KR_DISCOVERY_RELAY "
       "(such as /beacon)"},
      {"a dial that takes too long",
       Error(pellok::RelayConnectionErrc::Dial).with_source(Error(pellok::ActiveRelayDialErrc::Timeout)),
       relay, Server::Relay, "it did not answer in time"},
      {"a connection lost later, in the errors' own words",
       Error(pellok::RelayConnectionErrc::Established)
           .with_source(Error(pellok::ActiveRelayRunErrc::PingTimeout)),
       relay, Server::Relay, "Lost connection to relay server: Ping timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cause(c.error, c.url, c.server), c.said);
  }
  EXPECT_EQ(failure(beacon, unresolved(pellok_dns::DnsLookupErrc::NxDomain), Server::Discovery),
            beacon + ": its name discovery.example.net does not exist");
}

TEST(ReachWords, NoDebugFormAndNoLongChainReachTheSentence) {
  // Errors whose texts are long and whose fields are debug forms: what is said stays short, and
  // none of their structure shows.
  Error long_chain(pellok::BeaconRelayErrc::HttpPayload, std::string(2000, 'x'));
  long_chain.with_field("errors[0]", "ResolveBoth { ipv4: Timeout { meta: None } }");
  const auto said = cause(long_chain, "https://discovery.example.net/beacon", Server::Discovery);
  EXPECT_LE(said.size(), 310u);
  EXPECT_EQ(said.find('{'), std::string::npos) << said;
  // The one the owner once read as 1,900 characters: seven attempts' texts and their structure.
  const auto unresolvable = unresolved(pellok_dns::DnsLookupErrc::NxDomain);
  ASSERT_GT(unresolvable.source()->source()->to_string().size(), 500u);
  EXPECT_EQ(cause(unresolvable, "https://discovery.example.net/beacon", Server::Discovery),
            "its name discovery.example.net does not exist");
}

}  // namespace
}  // namespace ambrel_core::reach_words
