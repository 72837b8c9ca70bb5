// Datagram framing of the extension messages, their packing and their resending.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "../src/connection_extensions.hpp"

namespace quic::detail {
namespace {

using namespace std::chrono_literals;

Address addr(const char* ip, std::uint16_t port) {
  return to_ipv6(Address(boost::asio::ip::make_address(ip), port));
}

constexpr std::uint64_t kNow = 1'000'000'000;

struct Started {
  ConnectionExtensions x{Side::Client, PathConfig{}, true, 333ms};
  explicit Started(bool peer_announced = true) {
    if (peer_announced) x.on_peer_settings(ext::encode(ext::Capabilities{1, 8, 4, false, false, true}));
    x.start(addr("127.0.0.1", 4433), kNow);
  }
};

TEST(MultipathFraming, DatagramsAreToldApartByTheirLeadingByte) {
  Started s;
  ASSERT_TRUE(s.x.framed());
  const std::vector<std::uint8_t> app = {ext::kAppDatagram, 'h', 'i'};
  auto got = s.x.on_datagram(app, addr("127.0.0.1", 4433), kNow);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::vector<std::uint8_t>(got->begin(), got->end()), (std::vector<std::uint8_t>{'h', 'i'}));

  // Extension datagrams, malformed ones, unknown kinds and empty ones never reach the
  // application.
  std::vector<ext::Message> status = {ext::PathStatusUpdate{0, 1, PathStatus::Backup}};
  auto events = s.x.path_events();
  EXPECT_FALSE(s.x.on_datagram(ext::encode_datagram(status), addr("127.0.0.1", 4433), kNow));
  EXPECT_TRUE(events.try_recv());  // the status reached the table
  EXPECT_FALSE(s.x.on_datagram(std::vector<std::uint8_t>{ext::kExtensionDatagram, 0x3e}, {}, kNow));
  EXPECT_FALSE(s.x.on_datagram(std::vector<std::uint8_t>{0x07, 1, 2}, {}, kNow));
  EXPECT_FALSE(s.x.on_datagram({}, {}, kNow));

  // Without the peer's announcement datagrams are the application's, unframed.
  Started plain(false);
  EXPECT_FALSE(plain.x.framed());
  auto raw = plain.x.on_datagram(app, {}, kNow);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 3u);

  // An application that reads no datagrams gets none.
  ConnectionExtensions deaf(Side::Client, PathConfig{}, false, 333ms);
  deaf.on_peer_settings(ext::encode(ext::Capabilities{}));
  deaf.start(addr("127.0.0.1", 4433), kNow);
  EXPECT_FALSE(deaf.on_datagram(app, {}, kNow));
}

TEST(MultipathFraming, ProbesTravelAloneAndLostReliableMessagesAreResent) {
  Started s;
  ASSERT_TRUE(s.x.open_path(addr("::1", 4433), PathStatus::Backup, kNow));
  ASSERT_TRUE(s.x.set_path_status(0, PathStatus::Backup));
  ASSERT_TRUE(s.x.set_path_status(0, PathStatus::Available));

  ASSERT_TRUE(s.x.has_pending());
  auto* probe = s.x.front();
  ASSERT_TRUE(probe->to);
  EXPECT_EQ(*probe->to, addr("::1", 4433));
  s.x.pop_front(true);
  auto* updates = s.x.front();
  ASSERT_TRUE(updates);
  EXPECT_FALSE(updates->to);  // both status updates share one datagram
  auto msgs = ext::decode_messages(std::span(updates->bytes).subspan(1));
  ASSERT_TRUE(msgs);
  EXPECT_EQ(msgs->size(), 2u);
  std::uint64_t first = updates->id;
  EXPECT_GE(first, ConnectionExtensions::kFirstDatagramId);
  s.x.pop_front(true);
  EXPECT_FALSE(s.x.has_pending());

  // Lost: both updates go out again under a new id; acknowledged: nothing more.
  s.x.on_lost(first);
  ASSERT_TRUE(s.x.has_pending());
  auto* again = s.x.front();
  EXPECT_NE(again->id, first);
  std::uint64_t second = again->id;
  EXPECT_EQ(again->bytes, ext::encode_datagram(*msgs));
  s.x.pop_front(true);
  s.x.on_acked(second, kNow);
  s.x.on_lost(second);
  s.x.on_lost(first);
  EXPECT_FALSE(s.x.has_pending());

  // A datagram that could not be written keeps its reliable messages; a probe is dropped.
  ASSERT_TRUE(s.x.set_path_status(0, PathStatus::Backup));
  ASSERT_TRUE(s.x.ping_path(0, kNow));
  ASSERT_TRUE(s.x.has_pending());
  s.x.pop_front(false);  // the probe
  s.x.pop_front(false);  // the status update
  ASSERT_TRUE(s.x.has_pending());
  auto* kept = s.x.front();
  auto kept_msgs = ext::decode_messages(std::span(kept->bytes).subspan(1));
  ASSERT_TRUE(kept_msgs);
  ASSERT_EQ(kept_msgs->size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ext::PathStatusUpdate>(kept_msgs->front()));
}

// A directed datagram that was written and then acknowledged names where it went; others
// name nothing.
TEST(MultipathFraming, AnAcknowledgedDirectedDatagramNamesItsAddress) {
  ExtensionDatagrams d;
  const Address there = addr("::1", 4433);
  std::vector<Outgoing> out;
  out.push_back({there, ext::PathChallenge{0, {}}, false});
  out.push_back({std::nullopt, ext::PathStatusUpdate{0, 1, PathStatus::Backup}, true});
  out.push_back({there, ext::PathChallenge{0, {}}, false});
  d.pack(std::move(out));  // the directed ones first, each alone, then the shared one
  ASSERT_TRUE(d.front()->to);
  const auto directed = d.front()->id;
  d.pop_front(true);
  ASSERT_TRUE(d.front()->to);
  const auto unwritten = d.front()->id;
  d.pop_front(false);
  ASSERT_FALSE(d.front()->to);
  const auto shared = d.front()->id;
  d.pop_front(true);
  const auto acked = d.on_acked(directed);
  ASSERT_TRUE(acked);
  EXPECT_EQ(acked->to, there);
  EXPECT_FALSE(d.on_acked(directed));  // once
  EXPECT_FALSE(d.on_acked(shared));
  EXPECT_FALSE(d.on_acked(unwritten));

  // A lost one is forgotten; of very many in flight, the oldest are.
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < ExtensionDatagrams::kMaxDirectedInFlight + 2; ++i) {
    std::vector<Outgoing> one;
    one.push_back({there, ext::PathChallenge{0, {}}, false});
    d.pack(std::move(one));
    ids.push_back(d.front()->id);
    d.pop_front(true);
  }
  d.on_lost(ids.back());
  EXPECT_FALSE(d.on_acked(ids.back()));
  EXPECT_FALSE(d.on_acked(ids.front()));
  const auto kept = d.on_acked(ids[2]);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->to, there);
}

}  // namespace
}  // namespace quic::detail
