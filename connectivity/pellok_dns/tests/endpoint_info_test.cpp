/*
 * Checks how endpoint information becomes "key=value" TXT texts in a signed packet and how it is
 * read back. Most reading tests build packets by hand with packet_with, so they can hold texts
 * that the writer would not produce. The tests fix which faults make the whole read fail, which
 * are skipped over, and in what order addresses come out.
 */
#include <gtest/gtest.h>

#include "pellok_dns/endpoint_info.hpp"

namespace pellok_dns {
namespace {

using pellok_base::CustomAddr;
using pellok_base::RelayUrl;
using pellok_base::SocketAddr;

SecretKey key_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return SecretKey::from_bytes(seed);
}

// Lists each character-string separately, without joining those of one record. Results are
// dereferenced unchecked, so the packet must decode and hold TXT records only.
std::vector<std::string> answer_texts(const SignedPacket& p) {
  std::vector<std::string> out;
  const auto m = decode(p.dns_message());
  for (const auto& r : m->answers) {
    const auto strings = r.txt_strings();
    for (const auto& s : *strings) out.push_back(s);
  }
  return out;
}

// A packet signed by `key` holding TXT records with these texts under `name`.
SignedPacket packet_with(const SecretKey& key, const std::vector<std::string>& texts, std::string name = "") {
  // By default the records go under the signer's own name. Passing another name gives a packet
  // that is validly signed but whose records belong to someone else.
  if (name.empty()) name = "_pellok." + key.public_key().to_z32();
  std::vector<Record> records;
  for (const auto& t : texts) {
    // Texts over 255 bytes go into one record as several character-strings.
    std::vector<std::string> strings;
    // 600 bytes become strings of 255, 255 and 90. An empty text gives a record without strings.
    for (std::size_t at = 0; at < t.size(); at += 255) strings.push_back(t.substr(at, 255));
    records.push_back(*Record::txt(Name::from_text(name), 30, strings));
  }
  return *SignedPacket::create(key, records);
}

TEST(DiscoveryRecords, WriteThenReadGivesTheSameInfo) {
  const auto key = key_from(1);
  const PublishedAddr relay = *RelayUrl::parse("https://relay.example/");
  const PublishedAddr relay2 = *RelayUrl::parse("https://relay2.example/");
  const PublishedAddr ip4 = *SocketAddr::parse("1.2.3.4:5");
  const PublishedAddr ip6 = *SocketAddr::parse("[::1]:7");
  const PublishedAddr scoped =
      SocketAddr::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7, 0, 3);
  const PublishedAddr custom = CustomAddr(255, std::vector<std::uint8_t>{0x01, 0xab});
  // The id belongs to key 9 while key 1 signs, and relays are mixed in among the other addresses,
  // so the checks below can see what the round trip changes.
  const EndpointInfo info{key_from(9).public_key(),
                          {{ip4, relay, ip6, relay2, scoped, custom}, UserData::make("u")}};
  const auto packet = info.to_signed_packet(key, 30);
  ASSERT_TRUE(packet);
  // Relays are written first and user data last, with the order inside each group kept. The scope
  // 3 appears inside the brackets as "%3", and the custom address is written in hex, its id 255 as
  // "ff" before the underscore.
  EXPECT_EQ(answer_texts(*packet),
            (std::vector<std::string>{"relay=https://relay.example/", "relay=https://relay2.example/",
                                      "addr=1.2.3.4:5", "addr=[::1]:7", "addr=[fe80::1%3]:7", "addr=ff_01ab",
                                      "user-data=u"}));
  const auto m = *decode(packet->dns_message());
  for (const auto& r : m.answers) {
    EXPECT_EQ(r.name.to_text(), "_pellok." + key.public_key().to_z32());
    EXPECT_EQ(r.rclass, kClassIn);
    EXPECT_EQ(r.ttl, 30u);
  }
  const auto back = EndpointInfo::from_signed_packet(*packet);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->endpoint_id, key.public_key()) << "the signer's key, not the given id";
  // Reading back keeps the order of the packet, so relay2 now comes before ip4, unlike in the
  // original info.
  EXPECT_EQ(back->data.addrs, (std::vector<PublishedAddr>{relay, relay2, ip4, ip6, scoped, custom}));
  EXPECT_EQ(back->data.user_data, info.data.user_data);

  // Info without addresses or user data still makes a valid packet with no answers, and it reads
  // back as equal.
  const EndpointInfo empty{key.public_key(), {}};
  const auto empty_packet = empty.to_signed_packet(key, 30);
  ASSERT_TRUE(empty_packet);
  EXPECT_TRUE(decode(empty_packet->dns_message())->answers.empty());
  EXPECT_EQ(*EndpointInfo::from_signed_packet(*empty_packet), empty);
}

TEST(DiscoveryRecords, UserDataLimit) {
  const auto key = key_from(2);
  const PublishedAddr relay = *RelayUrl::parse("https://relay.example/");
  // "user-data=" takes 10 bytes, so 245 more fill one character-string of 255 exactly.
  const auto ok = EndpointInfo::from_signed_packet(packet_with(key, {"user-data=" + std::string(245, 'u')}));
  ASSERT_TRUE(ok);
  ASSERT_TRUE(ok->data.user_data);
  EXPECT_EQ(ok->data.user_data->str().size(), 245u);
  // One byte more than the limit drops the user data alone; the read succeeds and the relay after
  // it is kept.
  const auto over = EndpointInfo::from_signed_packet(
      packet_with(key, {"user-data=" + std::string(246, 'u'), "relay=https://relay.example/"}));
  ASSERT_TRUE(over);
  EXPECT_FALSE(over->data.user_data);
  EXPECT_EQ(over->data.addrs, (std::vector<PublishedAddr>{relay}));
}

TEST(DiscoveryRecords, WritingFailures) {
  const auto key = key_from(3);
  // The text is 6 + 8 + 236 + 9 = 259 bytes with "relay=" in front, too long for one
  // character-string. The writer does not split it, so building fails with a DNS error as the
  // source.
  const PublishedAddr long_relay = *RelayUrl::parse("https://" + std::string(236, 'r') + ".example/");
  const auto too_long = EndpointInfo{key.public_key(), {{long_relay}, {}}}.to_signed_packet(key, 30);
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().is(EncodingErrc::FailedBuildingPacket));
  EXPECT_EQ(too_long.error().to_string(), "EncodingError::FailedBuildingPacket");
  ASSERT_NE(too_long.error().source(), nullptr);
  EXPECT_TRUE(too_long.error().source()->is(SignedPacketBuildErrc::DnsError));

  std::vector<PublishedAddr> many;
  for (int i = 0; i < 60; ++i) {
    many.emplace_back(
        SocketAddr::v4({10, 0, static_cast<std::uint8_t>(i), 1}, static_cast<std::uint16_t>(1000 + i)));
  }
  const auto large = EndpointInfo{key.public_key(), {many, {}}}.to_signed_packet(key, 30);
  ASSERT_FALSE(large);
  ASSERT_NE(large.error().source(), nullptr);
  EXPECT_TRUE(large.error().source()->is(SignedPacketBuildErrc::PacketTooLarge));
}

TEST(DiscoveryRecords, ReadingRules) {
  const auto key = key_from(4);
  struct Bad {
    std::vector<std::string> texts;
    ParseErrc error;
    const char* display;
  };
  // One such text fails the whole read, even after a good relay as in the first case. A text
  // without "=" is a format error, while an unknown key, an empty one or one in the wrong case is
  // an attribute error.
  const Bad bad[] = {
      {{"relay=https://a.example/", "hello"},
       ParseErrc::UnexpectedFormat,
       "Expected format `key=value`, received `hello`"},
      {{"relays=https://a.example/"}, ParseErrc::AttrFromString, "Could not convert key to Attr"},
      {{"=x"}, ParseErrc::AttrFromString, "Could not convert key to Attr"},
      {{"Relay=https://a.example/"}, ParseErrc::AttrFromString, "Could not convert key to Attr"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.texts.back());
    const auto r = EndpointInfo::from_signed_packet(packet_with(key, b.texts));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(b.error));
    EXPECT_EQ(r.error().to_string(), b.display);
  }

  const PublishedAddr ip = *SocketAddr::parse("1.2.3.4:5");
  const PublishedAddr relay = *RelayUrl::parse("https://a.example/");
  // Bad values under known keys are skipped, unlike bad keys. The repeated address counts once,
  // and the two spellings of the relay normalize to the same URL.
  const auto read = EndpointInfo::from_signed_packet(packet_with(
      key, {"relay=", "addr=nonsense", "addr=1.2.3.4:5", "addr=1.2.3.4:5", "relay=https://a.example",
            "relay=HTTPS://A.EXAMPLE/", "user-data=a=b", "user-data=second"}));
  ASSERT_TRUE(read);
  // The relay comes first although the packet lists the socket address before it.
  EXPECT_EQ(read->data.addrs, (std::vector<PublishedAddr>{relay, ip}));
  // The value ends at the second "=", so "a=b" gives "a", and the first user data text wins over
  // the later one.
  EXPECT_EQ(read->data.user_data->str(), "a");

  const auto empty_user = EndpointInfo::from_signed_packet(packet_with(key, {"user-data="}));
  ASSERT_TRUE(empty_user);
  // Empty user data is present but empty, which is not the same as having none.
  ASSERT_TRUE(empty_user->data.user_data);
  EXPECT_EQ(empty_user->data.user_data->str(), "");

  // Records under another key's name do not count, not even malformed ones.
  const auto other_name = EndpointInfo::from_signed_packet(
      packet_with(key, {"hello", "addr=1.2.3.4:5"}, "_pellok." + key_from(5).public_key().to_z32()));
  // "hello" would fail the read under the signer's own name. Here the name is checked first, so
  // the result is empty but no error.
  ASSERT_TRUE(other_name);
  EXPECT_TRUE(other_name->data.addrs.empty());
}

// The filter removes the single socket address, yet the result still exists and keeps its user
// data, so filtering out each address does not discard the endpoint data.
TEST(DiscoveryRecords, RelayOnlyFilterLeavesUserData) {
  const EndpointData data{{*SocketAddr::parse("1.2.3.4:5")}, UserData::make("u")};
  const auto filtered = pellok_base::AddrFilter::relay_only().apply(data);
  ASSERT_TRUE(filtered);
  EXPECT_TRUE(filtered->addrs.empty());
  EXPECT_EQ(filtered->user_data->str(), "u");
}

}  // namespace
}  // namespace pellok_dns
