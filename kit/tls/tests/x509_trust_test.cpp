// The system trust store is large once parsed: callers asking for the same roots share it.
#include "tls/x509.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tls {
namespace {

using Ders = std::vector<std::vector<std::uint8_t>>;

TEST(X509TrustTest, CallersOfTheSameExtraRootsShareOneTrust) {
  const Ders none;
  const Ders unreadable{{0x30, 0x03, 0x02, 0x01, 0x00}};  // no certificate: skipped, still a key
  auto a = X509Trust::system_and(none);
  auto b = X509Trust::system_and(none);
  auto c = X509Trust::system_and(unreadable);
  auto d = X509Trust::system_and(unreadable);
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(c->get(), d->get());
  EXPECT_NE(a->get(), c->get());
  EXPECT_EQ((*a)->anchors(), (*c)->anchors());
  // Let go by every holder, it is made again, with the same anchors.
  const auto anchors = (*a)->anchors();
  a->reset();
  b->reset();
  auto again = X509Trust::system_and(none);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->anchors(), anchors);
}

}  // namespace
}  // namespace tls
