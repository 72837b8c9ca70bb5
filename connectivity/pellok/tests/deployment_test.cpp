// The deployment settings read from the environment: relay lists and extra trust anchors.
#include <gtest/gtest.h>

#include "encoding/text.hpp"
#include "pellok/deployment.hpp"

namespace pellok {
namespace {

TEST(DeploymentTest, RelayListsKeepOrderAndSkipWhatDoesNotParse) {
  const struct {
    const char* value;
    std::vector<std::string> expected;  // empty: no list at all
  } cases[] = {
      {"", {}},
      {" , ", {}},
      {"not a url", {}},
      {"https://127.0.0.1:8443/", {"https://127.0.0.1:8443/"}},
      {"https://b.test, https://a.test\thttps://c.test/x", {"https://b.test/", "https://a.test/", "https://c.test/x"}},
      {"https://a.test ::: https://b.test", {"https://a.test/", "https://b.test/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto relays = relays_from(c.value);
    if (c.expected.empty()) {
      EXPECT_FALSE(relays.has_value());
      continue;
    }
    ASSERT_TRUE(relays.has_value());
    std::vector<std::string> texts;
    for (const auto& r : *relays) texts.push_back(r.str());
    EXPECT_EQ(texts, c.expected);
  }
}

TEST(DeploymentTest, CertificatesAreTakenFromEveryPemBlock) {
  const std::vector<std::uint8_t> first{1, 2, 3, 4}, second{9, 8, 7};
  const std::string pem = "junk before\n-----BEGIN CERTIFICATE-----\n" + encoding::base64_encode(first) +
                          "\n-----END CERTIFICATE-----\n-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"
                          "-----BEGIN CERTIFICATE-----\n" + encoding::base64_encode(second).insert(2, "\r\n") +
                          "\n-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n"
                          "-----BEGIN CERTIFICATE-----\nAAAA";
  EXPECT_EQ(certificates_of_pem(pem), (std::vector<std::vector<std::uint8_t>>{first, second}));
  EXPECT_TRUE(certificates_of_pem("").empty());
}

}  // namespace
}  // namespace pellok
