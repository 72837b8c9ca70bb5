#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "harness.hpp"

namespace quic::test {
namespace {

TEST(Handshake, RawPublicKeysBothWays) {
  Peers p;
  p.start();
  auto [client, server] = run(p.ioc, p.connect(p.options()));
  ASSERT_TRUE(client) << client.error().to_string();
  ASSERT_TRUE(server) << server.error().to_string();
  EXPECT_EQ(client->side(), Side::Client);
  EXPECT_EQ(server->side(), Side::Server);
  EXPECT_EQ(client->peer_public_key(), p.server_id.public_key());
  EXPECT_EQ(server->peer_public_key(), p.client_id.public_key());
  EXPECT_EQ(client->alpn(), "kestrune/ambrel/session/0");
  EXPECT_EQ(server->alpn(), "kestrune/ambrel/session/0");
  EXPECT_NE(client->stable_id(), server->stable_id());
  EXPECT_GT(client->rtt().count(), 0);
}

}  // namespace
}  // namespace quic::test
