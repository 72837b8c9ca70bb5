// Relay frames byte for byte: the frame type's forms, every received frame's layout and limits,
// the version rules and the client's encodings.
#include <gtest/gtest.h>

#include <cstring>

#include "pellok_relay/protos/frame_type.hpp"
#include "pellok_relay/protos/relay.hpp"

namespace pellok_relay::protos {
namespace {

using Bytes = std::vector<std::uint8_t>;

EndpointId valid_id(std::uint8_t seed = 7) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(seed);
  return pellok_base::SecretKey::from_bytes(secret).public_key();
}

Bytes frame(std::initializer_list<std::uint8_t> head, std::size_t zeros = 0) {
  // Sized once: growing a vector made from a short list trips a false -Wstringop-overflow at -O3.
  Bytes out(head.size() + zeros, 0);
  std::copy(head.begin(), head.end(), out.begin());
  return out;
}

Bytes with_id(std::uint8_t type, std::size_t extra, std::initializer_list<std::uint8_t> after = {}) {
  Bytes out{type};
  const auto id = valid_id();
  out.insert(out.end(), id.bytes().begin(), id.bytes().end());
  out.insert(out.end(), after);
  out.resize(out.size() + extra);
  return out;
}

diagnostics::Result<RelayToClientMessage> decode_bytes(const Bytes& b, ProtocolVersion v = ProtocolVersion::V2) {
  return decode(SharedBytes(b), v, nullptr);
}

std::string field(const diagnostics::Error& e, const std::string& name) {
  for (const auto& [k, v] : e.fields()) {
    if (k == name) return v;
  }
  return "<none>";
}

TEST(FrameTypeTest, ReadsEveryLengthAndRefusesUnknownTypes) {
  struct Case {
    Bytes bytes;
    std::optional<FrameType> type;
    std::optional<FrameTypeErrc> error;
    std::string tag;
  };
  const Case cases[] = {
      {{0x06}, FrameType::RelayToClientDatagram, {}, ""},
      {{0x40, 0x06}, FrameType::RelayToClientDatagram, {}, ""},
      {{0x80, 0x00, 0x00, 0x0d}, FrameType::Status, {}, ""},
      {{}, {}, FrameTypeErrc::UnexpectedEnd, ""},
      {{0x40}, {}, FrameTypeErrc::UnexpectedEnd, ""},
      {{0x0e}, {}, FrameTypeErrc::UnknownFrameType, "14"},
      {{0xc0, 0, 0, 0x01, 0, 0, 0, 0}, {}, FrameTypeErrc::UnknownFrameType, "4294967296"},
  };
  for (const auto& c : cases) {
    const auto r = read_frame_type(c.bytes);
    if (c.type) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->type, *c.type);
      EXPECT_TRUE(r->rest.empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(*c.error));
      if (!c.tag.empty()) {
        EXPECT_EQ(field(r.error(), "tag"), c.tag);
      }
    }
  }
  EXPECT_EQ(read_frame_type(Bytes{}).error().to_string(), "not enough bytes to parse frame type");
  EXPECT_EQ(read_frame_type(Bytes{0x0e}).error().to_string(), "frame type unknown");
  Bytes written;
  write_frame_type(FrameType::Status, written);
  EXPECT_EQ(written, Bytes{0x0d});
  EXPECT_EQ(frame_of(FrameType::Pong, Bytes{1, 2, 3}), (Bytes{0x0a, 1, 2, 3}));
  const FrameType list[] = {FrameType::ServerConfirmsAuth, FrameType::ServerDeniesAuth};
  EXPECT_EQ(frame_type_list(list), "[ServerConfirmsAuth, ServerDeniesAuth]");
}

TEST(RelayFramesTest, DecodesEveryFrameAndRefusesMalformedOnes) {
  struct Case {
    const char* what;
    Bytes bytes;
    ProtocolVersion version;
    std::optional<RelayFrameErrc> error;  // none: decodes
  };
  Bytes bad_utf8{11, 0xc3, 0x28};
  const Case cases[] = {
      {"datagram payload of 65536 bytes", with_id(6, 65536 - 32), ProtocolVersion::V2, {}},
      {"datagram payload of 65537 bytes", with_id(6, 65537 - 32), ProtocolVersion::V2, RelayFrameErrc::FrameTooLarge},
      {"client frame type", frame({4}, 100), ProtocolVersion::V2, RelayFrameErrc::InvalidFrameType},
      {"client frame type, too long", frame({4}, 70000), ProtocolVersion::V2, RelayFrameErrc::FrameTooLarge},
      {"handshake frame type", frame({2}), ProtocolVersion::V2, RelayFrameErrc::InvalidFrameType},
      {"datagram of 33 payload bytes", with_id(6, 1), ProtocolVersion::V2, {}},
      {"datagram of 32 payload bytes", with_id(6, 0), ProtocolVersion::V2, RelayFrameErrc::InvalidFrame},
      {"datagram of 31 payload bytes", frame({6}, 31), ProtocolVersion::V2, RelayFrameErrc::InvalidFrame},
      {"batch of 35 payload bytes", with_id(7, 3), ProtocolVersion::V2, {}},
      {"batch of 34 payload bytes", with_id(7, 2), ProtocolVersion::V2, RelayFrameErrc::InvalidFrame},
      {"endpoint gone", with_id(8, 0), ProtocolVersion::V2, {}},
      {"endpoint gone of 33 bytes", with_id(8, 1), ProtocolVersion::V2, RelayFrameErrc::InvalidFrame},
      {"ping of 7 bytes", frame({9}, 7), ProtocolVersion::V2, RelayFrameErrc::InvalidFrame},
      {"ping of 9 bytes", frame({9}, 9), ProtocolVersion::V2, RelayFrameErrc::InvalidFrame},
      {"restarting of 9 bytes", frame({12}, 9), ProtocolVersion::V2, RelayFrameErrc::InvalidFrame},
      {"health on V2", bad_utf8, ProtocolVersion::V2, RelayFrameErrc::FrameNotAllowedInVersion},
      {"bad health on V1", bad_utf8, ProtocolVersion::V1, RelayFrameErrc::InvalidProtocolMessageEncoding},
      {"empty health on V1", frame({11}), ProtocolVersion::V1, {}},
      {"status on V1", frame({13}), ProtocolVersion::V1, RelayFrameErrc::FrameNotAllowedInVersion},
      {"empty status on V2", frame({13}), ProtocolVersion::V2, RelayFrameErrc::InvalidFrame},
      {"id that is not a key", frame({8, 2}, 31), ProtocolVersion::V2, RelayFrameErrc::InvalidPublicKey},
      {"datagram from a bad key", frame({6, 2}, 40), ProtocolVersion::V2, RelayFrameErrc::InvalidPublicKey},
      {"empty message", {}, ProtocolVersion::V2, RelayFrameErrc::FrameTypeError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = decode_bytes(c.bytes, c.version);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().report();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(*c.error)) << r.error().report();
  }

  const auto too_large = decode_bytes(with_id(6, 65537 - 32));
  EXPECT_EQ(too_large.error().to_string(), "Frame is too large, has 65537 bytes");
  EXPECT_EQ(field(too_large.error(), "frame_len"), "65537");
  EXPECT_EQ(decode_bytes(frame({4}, 100)).error().to_string(), "Invalid frame type: ClientToRelayDatagram");
  EXPECT_EQ(decode_bytes(Bytes{}).error().to_string(), "Error::FrameTypeError");
  EXPECT_EQ(decode_bytes(frame({13})).error().to_string(), "Invalid frame encoding");
  EXPECT_EQ(decode_bytes(bad_utf8).error().to_string(), "Received a frame not allowed in this protocol version.");
  const auto bad_key = decode_bytes(frame({8, 2}, 31));
  EXPECT_EQ(bad_key.error().to_string(), "Invalid public key");
  EXPECT_EQ(bad_key.error().source()->to_string(), "data is not a valid public key");
  const auto bad_text = decode_bytes(bad_utf8, ProtocolVersion::V1);
  EXPECT_EQ(field(*bad_text.error().source(), "valid_up_to"), "0");
}

TEST(RelayFramesTest, ReceivedFieldsAreReadAsLaidOut) {
  const auto id = valid_id();
  // Datagrams share the message's buffer; ECN uses the low two bits only.
  struct EcnCase {
    std::uint8_t byte;
    std::optional<quic::Ecn> ecn;
  };
  for (const auto& c : {EcnCase{0xff, quic::Ecn::Ce}, EcnCase{0x04, std::nullopt}, EcnCase{0x01, quic::Ecn::Ect1},
                        EcnCase{0x02, quic::Ecn::Ect0}}) {
    const SharedBytes message(with_id(6, 2, {c.byte}));
    auto r = decode(message, ProtocolVersion::V2, nullptr);
    ASSERT_TRUE(r);
    const auto& d = std::get<IncomingDatagrams>(*r);
    EXPECT_EQ(d.source_id, id);
    EXPECT_EQ(d.datagrams.ecn, c.ecn);
    EXPECT_EQ(d.datagrams.contents.size(), 2u);
    EXPECT_TRUE(d.datagrams.contents.shares_buffer_with(message));
  }
  auto batch = decode_bytes(with_id(7, 3, {0x02, 0x04, 0xb0, 'a', 'b', 'c'}));
  ASSERT_TRUE(batch);
  const auto& b = std::get<IncomingDatagrams>(*batch).datagrams;
  EXPECT_EQ(b.segment_size, 1200);
  EXPECT_EQ(b.contents.size(), 6u);  // the three bytes named and three zeros
  auto empty_batch = decode_bytes(with_id(7, 0, {0x00, 0x00, 0x00}));
  ASSERT_TRUE(empty_batch);
  EXPECT_EQ(std::get<IncomingDatagrams>(*empty_batch).datagrams.segment_size, std::nullopt);
  EXPECT_TRUE(std::get<IncomingDatagrams>(*empty_batch).datagrams.contents.empty());

  Bytes long_gone{0x40, 0x08};
  long_gone.insert(long_gone.end(), id.bytes().begin(), id.bytes().end());
  auto gone = decode_bytes(long_gone);
  ASSERT_TRUE(gone);
  EXPECT_EQ(std::get<EndpointGone>(*gone).id, id);

  auto restarting = decode_bytes({12, 0x00, 0x00, 0x03, 0xe8, 0x00, 0x00, 0x00, 0x01});
  ASSERT_TRUE(restarting);
  EXPECT_EQ(std::get<Restarting>(*restarting).reconnect_in, std::chrono::seconds(1));
  EXPECT_EQ(std::get<Restarting>(*restarting).try_for, std::chrono::milliseconds(1));

  auto status = decode_bytes({13, 0x07, 0xff});
  ASSERT_TRUE(status);
  EXPECT_EQ(std::get<Status>(*status).code, 7);
  EXPECT_FALSE(std::get<Status>(*status).known());
  auto health = decode_bytes({11}, ProtocolVersion::V1);
  ASSERT_TRUE(health);
  EXPECT_EQ(std::get<Health>(*health).text, "");
  auto ping = decode_bytes({9, 1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(ping);
  EXPECT_EQ(std::get<Ping>(*ping).data, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(RelayFramesTest, ClientFramesAreWrittenExactly) {
  const auto id = valid_id();
  Datagrams d;
  d.ecn = quic::Ecn::Ect0;
  d.segment_size = 1200;
  d.contents = SharedBytes(Bytes{'x', 'y', 'z'});
  const auto batch = encode(OutgoingDatagrams{id, d});
  ASSERT_EQ(batch.size(), 39u);
  EXPECT_EQ(batch[0], 0x05);
  EXPECT_TRUE(std::equal(id.bytes().begin(), id.bytes().end(), batch.begin() + 1));
  EXPECT_EQ(batch[33], 0x02);
  EXPECT_EQ(batch[34], 0x04);
  EXPECT_EQ(batch[35], 0xb0);
  EXPECT_EQ(Bytes(batch.begin() + 36, batch.end()), (Bytes{'x', 'y', 'z'}));

  d.segment_size.reset();
  d.ecn.reset();
  const auto single = encode(OutgoingDatagrams{id, d});
  ASSERT_EQ(single.size(), 37u);
  EXPECT_EQ(single[0], 0x04);
  EXPECT_EQ(single[33], 0x00);

  const auto ping = encode(Ping{{1, 2, 3, 4, 5, 6, 7, 8}});
  EXPECT_EQ(ping, (Bytes{9, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(encode(Pong{{8, 7, 6, 5, 4, 3, 2, 1}}), (Bytes{10, 8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST(RelayFramesTest, VersionOfferAndChoice) {
  EXPECT_EQ(offered_versions(), "pellok-relay-v2, pellok-relay-v1");
  struct Case {
    std::string value;
    std::optional<ProtocolVersion> version;
  };
  for (const auto& c : {Case{"pellok-relay-v1", ProtocolVersion::V1}, Case{"pellok-relay-v2", ProtocolVersion::V2},
                        Case{"pellok-relay-v2, pellok-relay-v1", std::nullopt}, Case{" pellok-relay-v2", std::nullopt},
                        Case{"PELLOK-RELAY-V2", std::nullopt}, Case{"", std::nullopt}}) {
    EXPECT_EQ(parse_version(c.value), c.version) << c.value;
  }
}

TEST(RelayFramesTest, KeyCacheChecksEachSenderOnce) {
  KeyCache cache(128);
  const SharedBytes message(with_id(6, 4));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(decode(message, ProtocolVersion::V2, &cache));
  EXPECT_EQ(cache.len(), 1u);
  EXPECT_FALSE(decode(SharedBytes(frame({6, 2}, 40)), ProtocolVersion::V2, &cache));
  EXPECT_EQ(cache.len(), 1u);
}

}  // namespace
}  // namespace pellok_relay::protos
