// The start-up notes on the deployment's servers: what is missing for other computers to reach
// this one, and each value that is set but cannot be used.
#include "ambrel_hosting/deployment_notes.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "test_ca/test_ca.hpp"

namespace ambrel_hosting {
namespace {

// Each case passes its own map as the environment, so the process's real variables play no part.
// The result has two sides: one sentence if other computers cannot reach this one, and a list with
// a line for each unusable value.
TEST(DeploymentNotes, NameWhatIsMissingAndEachValueThatCannotBeUsed) {
  test_ca::TempDir dir;
  const auto roots = (dir.path() / "roots.pem").string();
  // The body between the markers is no real certificate, yet the case that uses this file expects
  // no note. What is tested is that the file holds a PEM certificate block, not that the
  // certificate can be parsed.
  std::ofstream(roots) << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const auto not_pem = (dir.path() / "notes.txt").string();
  std::ofstream(not_pem) << "nothing here";
  // This path is named but never written, so opening it fails with the system's message that the
  // expected note quotes.
  const auto missing = (dir.path() / "missing.pem").string();
  // The sentence has three forms, depending on which variables lack a usable value: both, the
  // relays or the discovery relay. The verb follows the count, "name" for both and "names" for
  // one.
  const std::string both = "Other computers cannot reach this one until KR_RELAYS and KR_DISCOVERY_RELAY name servers "
                           "of your own (see kestrune-ambrel --help).";
  const std::string relays = "Other computers cannot reach this one until KR_RELAYS names servers of your own (see "
                             "kestrune-ambrel --help).";
  const std::string discovery = "Other computers cannot reach this one until KR_DISCOVERY_RELAY names servers of your "
                                "own (see kestrune-ambrel --help).";
  // Relays are split at commas and spaces and judged one by one. One usable relay is enough: a bad
  // one beside it is noted, but the computer counts as reachable. A discovery relay that cannot be
  // used counts as missing, so it brings both a note and the sentence. A relay may end with a
  // slash; the discovery relay may not.
  const struct {
    const char* name;
    std::map<std::string, std::string> environment;
    // Written as the sentence first, where nullopt means other computers can reach this one, and
    // then the notes on bad values. Roots that cannot be used give a note and leave the first part
    // at nullopt.
    DeploymentNotes notes;
  } cases[] = {
      {"the defaults", {}, {both, {}}},
      {"empty values count as unset", {{"KR_RELAYS", ""}, {"KR_DISCOVERY_RELAY", ""}}, {both, {}}},
      {"servers of one's own",
       {{"KR_RELAYS", "https://relay.example.net/, http://10.0.0.1:3340"},
        {"KR_DISCOVERY_RELAY", "https://discovery.example.net/beacon"},
        {"KR_EXTRA_ROOTS", roots}},
       {std::nullopt, {}}},
      {"a relay without a scheme",
       {{"KR_RELAYS", "relay.example.net https://relay2.example.net"},
        {"KR_DISCOVERY_RELAY", "https://discovery.example.net"}},
       {std::nullopt,
        {"KR_RELAYS: \u201crelay.example.net\u201d has no scheme; write it as https://relay.example.net/."}}},
      {"no usable relay",
       {{"KR_RELAYS", "relay.example.net,ftp://relay.example.net,https:///x"},
        {"KR_DISCOVERY_RELAY", "https://discovery.example.net"}},
       {relays,
        {"KR_RELAYS: \u201crelay.example.net\u201d has no scheme; write it as https://relay.example.net/.",
         "KR_RELAYS: \u201cftp://relay.example.net\u201d is not an https or http URL.",
         "KR_RELAYS: \u201chttps:///x\u201d names no server."}}},
      {"a discovery relay that is no URL",
       {{"KR_RELAYS", "https://relay.example.net"}, {"KR_DISCOVERY_RELAY", "discovery"}},
       {discovery, {"KR_DISCOVERY_RELAY: \u201cdiscovery\u201d has no scheme; write it as https://discovery/beacon."}}},
      // The key is added to the URL as one more segment: the advice keeps the path, never a "/"
      // at its end, which would put an empty segment before the key.
      {"a discovery relay without a scheme, with its path",
       {{"KR_RELAYS", "https://relay.example.net"}, {"KR_DISCOVERY_RELAY", "discovery.example.net:7843/records/"}},
       {discovery,
        {"KR_DISCOVERY_RELAY: \u201cdiscovery.example.net:7843/records/\u201d has no scheme; write it as "
         "https://discovery.example.net:7843/records."}}},
      {"a discovery relay that ends with a slash",
       {{"KR_RELAYS", "https://relay.example.net"}, {"KR_DISCOVERY_RELAY", "https://discovery.example.net/"}},
       {discovery,
        {"KR_DISCOVERY_RELAY: \u201chttps://discovery.example.net/\u201d ends with \u201c/\u201d, so each record would "
         "go to a path ending in \u201c//<key>\u201d; write it as https://discovery.example.net/beacon."}}},
      {"a discovery relay whose path ends with a slash",
       {{"KR_RELAYS", "https://relay.example.net"}, {"KR_DISCOVERY_RELAY", "http://10.0.0.1:7843/beacon/"}},
       {discovery,
        {"KR_DISCOVERY_RELAY: \u201chttp://10.0.0.1:7843/beacon/\u201d ends with \u201c/\u201d, so each record would "
         "go to a path ending in \u201c//<key>\u201d; write it as http://10.0.0.1:7843/beacon."}}},
      {"roots that cannot be read or hold no certificate",
       {{"KR_RELAYS", "https://relay.example.net"},
        {"KR_DISCOVERY_RELAY", "https://discovery.example.net"},
        {"KR_EXTRA_ROOTS", missing}},
       {std::nullopt, {"KR_EXTRA_ROOTS: " + missing + " cannot be read (No such file or directory)."}}},
      {"roots that hold no certificate",
       {{"KR_RELAYS", "https://relay.example.net"},
        {"KR_DISCOVERY_RELAY", "https://discovery.example.net"},
        {"KR_EXTRA_ROOTS", not_pem}},
       {std::nullopt, {"KR_EXTRA_ROOTS: " + not_pem + " holds no PEM certificate."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto notes = deployment_notes(c.environment);
    EXPECT_EQ(notes.unreachable, c.notes.unreachable);
    // Compared as a whole list, so the order counts too: with three bad relays the notes come in
    // the order the relays were written.
    EXPECT_EQ(notes.bad_values, c.notes.bad_values);
  }
}

}  // namespace
}  // namespace ambrel_hosting
