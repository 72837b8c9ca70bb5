/*
 * Checks how a captive portal probe is formed and judged. The challenge is derived from the host,
 * and a reply counts as genuine only with status 204 and a header that repeats the challenge
 * exactly.
 */
#include <gtest/gtest.h>

#include "captive_portal.hpp"

namespace pellok {
namespace {

TEST(CaptivePortalReplyTest, OnlyTheExactAnswerIsGenuine) {
  const std::string challenge = portal_challenge("relay.example");
  EXPECT_EQ(challenge, "ts_relay.example");
  struct Case {
    const char* what;
    unsigned status;
    // Empty when the header is missing, which is a separate case from a header with empty text.
    std::optional<std::string_view> header;
    bool genuine;
  };
  // Each refused row departs from the genuine one in a single respect, so a comparison that
  // trimmed, ignored case or matched just the beginning would fail here.
  const Case cases[] = {
      {"genuine", 204, "response ts_relay.example", true},
      {"status 200", 200, "response ts_relay.example", false},
      {"no header", 204, std::nullopt, false},
      {"other case", 204, "Response ts_relay.example", false},
      {"other host", 204, "response ts_other.example", false},
      {"trailing space", 204, "response ts_relay.example ", false},
      {"byte 0x80", 204, "response ts_relay.example\x80", false},
      {"byte 127", 204, "response ts_relay.example\x7f", false},
      {"empty", 204, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_genuine_portal_reply(c.status, c.header, challenge), c.genuine);
  }
}

TEST(CaptivePortalReplyTest, TheHostIsKeptAsTheUrlWritesIt) {
  // An IPv6 host keeps its brackets in both the challenge and the URL.
  EXPECT_EQ(portal_challenge("[2001:db8::1]"), "ts_[2001:db8::1]");
  EXPECT_EQ(portal_url("[2001:db8::1]"), "http://[2001:db8::1]/generate_204");
  EXPECT_EQ(portal_url("192.0.2.1"), "http://192.0.2.1/generate_204");
}

}  // namespace
}  // namespace pellok
