/*
 * Checks how signed packets are built, laid out, limited in size, stamped and accepted back, along
 * with the helpers that normalize names and select TXT texts. Keys come from fixed seeds, so they
 * are the same in each run. Timestamps depend on state that outlives a single packet and is shared
 * between keys, so the tests that check them install a manual clock and allow for stamps already
 * given out.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "pellok_dns/beacon.hpp"
#include "runtime/clock.hpp"

namespace pellok_dns {
namespace {

SecretKey key_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return SecretKey::from_bytes(seed);
}

// Makes one record per length, each with a single string under the key's own name. The result is
// dereferenced unchecked, so lengths must stay within the 255 bytes a character-string can hold.
std::vector<Record> txt_records(const SecretKey& key, const std::vector<std::size_t>& lengths) {
  const Name name = Name::from_text("_pellok." + key.public_key().to_z32());
  std::vector<Record> out;
  for (auto len : lengths) out.push_back(*Record::txt(name, 30, {std::string(len, 'v')}));
  return out;
}

TEST(SignedPackets, SignedMessageText) {
  const std::vector<std::uint8_t> dns(12, 0xab);
  const auto msg = signed_message(5, dns);
  // The signed text is bencoded: the key "seq" with the integer 5, then the key "v" with a string
  // of 12 bytes. The DNS bytes follow this head directly.
  const std::string head = "3:seqi5e1:v12:";
  ASSERT_EQ(msg.size(), head.size() + 12);
  EXPECT_EQ(std::string(msg.begin(), msg.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
  // An empty message still has its "v" key, with length 0.
  EXPECT_EQ(signed_message(0, {}).size(), std::string("3:seqi0e1:v0:").size());
}

TEST(SignedPackets, LayoutIsKeySignatureTimestampMessage) {
  runtime::ManualClock clock(runtime::WallTime(std::chrono::seconds(2'000'000'000)));
  runtime::ScopedClock scoped(clock);
  const auto key = key_from(1);
  const auto records = txt_records(key, {3});
  const auto packet = SignedPacket::create(key, records);
  ASSERT_TRUE(packet);
  const auto& b = packet->bytes();
  // The packet starts with 32 bytes of key, then 64 of signature and 8 of timestamp, which puts
  // the DNS message at offset 104.
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + 32, key.public_key().bytes().begin()));
  Message expected;
  expected.flags = 0x8000;
  expected.answers = records;
  const auto wire = *encode(expected);
  ASSERT_EQ(b.size(), 104 + wire.size());
  EXPECT_TRUE(std::equal(wire.begin(), wire.end(), b.begin() + 104));
  // The flags are bytes 2 and 3 of the DNS header, so 0x8000 shows up as 0x80 in the first of
  // them.
  EXPECT_EQ(b[104 + 2], 0x80) << "response bit";
  std::uint64_t ts = 0;
  // The timestamp is stored with its highest byte first.
  for (int i = 96; i < 104; ++i) ts = ts << 8 | b[static_cast<std::size_t>(i)];
  EXPECT_EQ(ts, packet->timestamp());
  // The clock's 2,000,000,000 seconds are counted in microseconds. This is a lower bound, not an
  // equality, because a higher stamp given out earlier in the process would push this one up.
  EXPECT_GE(ts, 2'000'000'000'000'000ULL);
  EXPECT_TRUE(key.public_key().verify(signed_message(ts, wire), packet->signature()));
  // The relay payload leaves out the 32 key bytes, which is why from_relay_payload needs the key
  // as a separate argument.
  EXPECT_EQ(packet->relay_payload().size(), b.size() - 32);
  EXPECT_EQ(packet->dns_message().size(), wire.size());
}

TEST(SignedPackets, SizeLimitAtOneThousandBytes) {
  const auto key = key_from(2);
  // Header 12, first record 62 + 10 + 1 + n, each further record 2 + 10 + 1 + 255.
  const auto exact = SignedPacket::create(key, txt_records(key, {111, 255, 255, 255}));
  // 12 for the header, 73 + 111 = 184 for the first record and 3 * 268 = 804 for the others make
  // exactly 1000.
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->dns_message().size(), 1000u);
  EXPECT_EQ(exact->bytes().size(), 1104u);
  // One more byte of text in the first record tips the message over the limit.
  const auto over = SignedPacket::create(key, txt_records(key, {112, 255, 255, 255}));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(SignedPacketBuildErrc::PacketTooLarge));
  EXPECT_EQ(over.error().to_string(), "DNS packet too large: 1001 bytes (max 1000)");
}

TEST(SignedPackets, TimestampsGrowWhenTheClockStepsBack) {
  runtime::ManualClock clock(runtime::WallTime(std::chrono::seconds(3'000'000'000)));
  runtime::ScopedClock scoped(clock);
  const auto key = key_from(3);
  const auto first = SignedPacket::create(key, {});
  // A different key at the same instant still gets the next number, so the stamps are shared by
  // the process and not kept per key.
  const auto same_instant = SignedPacket::create(key_from(4), {});
  // Sets the clock back 10,000 seconds; the next stamp must continue from the last one given out,
  // not from the clock.
  clock.set_wall(runtime::WallTime(std::chrono::seconds(2'999'990'000)));
  const auto after_step_back = SignedPacket::create(key, {});
  ASSERT_TRUE(first && same_instant && after_step_back);
  EXPECT_EQ(same_instant->timestamp(), first->timestamp() + 1);
  EXPECT_EQ(after_step_back->timestamp(), first->timestamp() + 2);
  // A refused build takes no timestamp.
  ASSERT_FALSE(SignedPacket::create(key, txt_records(key, {255, 255, 255, 255})));
  // The stamp is first + 3, right after the first + 2 above, which shows that the refused build
  // used none up.
  EXPECT_EQ(next_timestamp(0), first->timestamp() + 3);
  // Once the clock is ahead of the last stamp, stamps follow the clock again exactly.
  clock.set_wall(runtime::WallTime(std::chrono::seconds(3'100'000'000)));
  EXPECT_EQ(SignedPacket::create(key, {})->timestamp(), 3'100'000'000'000'000ULL);
}

// Assembles a relay payload by hand: signature, timestamp, DNS bytes. Unlike SignedPacket::create
// it signs whatever bytes it is given, so a test can pair a valid signature with a broken message.
std::vector<std::uint8_t> payload_of(const SecretKey& key, std::uint64_t ts,
                                     const std::vector<std::uint8_t>& dns) {
  const auto sig = key.sign(signed_message(ts, dns));
  std::vector<std::uint8_t> p(sig.begin(), sig.end());
  // Shifts from 56 down to 0 write the eight timestamp bytes highest first, as the packet layout
  // has them.
  for (int shift = 56; shift >= 0; shift -= 8) p.push_back(static_cast<std::uint8_t>(ts >> shift));
  p.insert(p.end(), dns.begin(), dns.end());
  return p;
}

TEST(SignedPackets, AcceptingRelayPayloads) {
  const auto key = key_from(5);
  const auto other = key_from(6);
  const auto good = *SignedPacket::create(key, txt_records(key, {4}));
  const auto back = SignedPacket::from_relay_payload(key.public_key(), good.relay_payload());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, good);

  std::vector<std::uint8_t> edited_ts(good.relay_payload().begin(), good.relay_payload().end());
  // The signature takes the first 64 bytes, so this flips the lowest bit of the timestamp's last
  // byte. The timestamp is part of the signed text, so the signature no longer fits.
  edited_ts[64 + 7] ^= 1;
  const std::vector<std::uint8_t> empty_dns_ok = payload_of(key, 9, {});
  const std::vector<std::uint8_t> not_dns = payload_of(key, 9, {1, 2, 3});
  struct Case {
    const char* what;
    std::vector<std::uint8_t> payload;
    SignedPacketErrc error;
    const char* text;
  };
  // The sizes in the messages include the 32 key bytes that the payload lacks: 71 + 32 = 103 is
  // one below the minimum, 1073 + 32 = 1105 one above the maximum. The payload signed by another
  // key carries a well-formed empty DNS message, so the signature is its sole fault.
  const Case cases[] = {
      {"71 bytes", std::vector<std::uint8_t>(71, 0), SignedPacketErrc::TooShort,
       "Signed packet too short: 103 bytes (min 104)"},
      {"1073 bytes", std::vector<std::uint8_t>(1073, 0), SignedPacketErrc::TooLarge,
       "Signed packet too large: 1105 bytes (max 1104)"},
      {"empty DNS message with a good signature", empty_dns_ok, SignedPacketErrc::DnsError,
       "DNS decoding error"},
      {"signed bytes that are no DNS message", not_dns, SignedPacketErrc::DnsError, "DNS decoding error"},
      {"signed by another key", payload_of(other, 9, {0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       SignedPacketErrc::SignatureError, "Invalid signature"},
      {"edited timestamp", edited_ts, SignedPacketErrc::SignatureError, "Invalid signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = SignedPacket::from_relay_payload(key.public_key(), c.payload);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(c.error));
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  // Key bytes that are no curve point: size checks first, then the key.
  std::array<std::uint8_t, 32> not_a_point{};
  not_a_point[0] = 2;
  // The payload is too short and the key is bad as well; the size error must be the one reported.
  const auto short_bad_key = SignedPacket::from_relay_payload(not_a_point, std::vector<std::uint8_t>(71, 0));
  ASSERT_FALSE(short_bad_key);
  EXPECT_TRUE(short_bad_key.error().is(SignedPacketErrc::TooShort));
  const auto bad_key = SignedPacket::from_relay_payload(not_a_point, good.relay_payload());
  ASSERT_FALSE(bad_key);
  EXPECT_TRUE(bad_key.error().is(SignedPacketErrc::InvalidKey));
  EXPECT_EQ(bad_key.error().to_string(), "Invalid public key");
  EXPECT_TRUE(SignedPacket::from_relay_payload(key.public_key().span(), good.relay_payload()));

  // The same packet offered under another key.
  EXPECT_FALSE(SignedPacket::from_relay_payload(other.public_key(), good.relay_payload()));
}

TEST(SignedPackets, NormalizeName) {
  const std::string o = "o";
  // With the origin "o", a name not already under it gets it appended, while "@" and the empty
  // name mean the origin itself. A final dot is dropped. The comparison heeds case, so "a.O" is
  // not seen as being under "o" and becomes "a.O.o".
  const std::pair<const char*, const char*> cases[] = {
      {"_pellok", "_pellok.o"}, {"_pellok.", "_pellok.o"}, {"@", "o"},       {"", "o"},
      {"a.o", "a.o"},           {"a.o.", "a.o"},           {"a.O", "a.O.o"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_name(o, in), out) << in;
}

TEST(SignedPackets, TxtSelection) {
  Message m;
  const std::string origin = "orig";
  // These two bytes are not valid UTF-8, and the record is left out of the result.
  m.answers.push_back(*Record::txt(Name::from_text("_pellok.orig"), 1, {"\xff\xfe"}));
  m.answers.push_back(*Record::txt(Name::from_text("_pellok.orig"), 1, {"a", "b"}));
  m.answers.push_back(*Record::txt(Name::from_text("_PELLOK.orig"), 1, {"upper"}));
  m.answers.push_back(*Record::txt(Name::from_text("_pellok.other"), 1, {"other"}));
  Record a;
  a.name = Name::from_text("_pellok.orig");
  a.rtype = rtype::A;
  a.rdata = {1, 2, 3, 4};
  m.answers.push_back(a);
  m.answers.push_back(*Record::txt(Name::from_text("_pellok.orig"), 1, {"c"}));
  // Strings within one record are joined, so "a" and "b" give "ab". The name in capitals, the
  // other name and the A record are passed over, and the order of the answers is kept.
  EXPECT_EQ(txt_texts(m, "_pellok.orig", origin, "_pellok"), (std::vector<std::string>{"ab", "c"}));
}

}  // namespace
}  // namespace pellok_dns
