/*
 * Pins the wire format of the control messages and the session request byte by byte, so that a
 * changed field order, case index or length encoding fails here. Varints are checked first, since
 * the lengths and ports inside the messages build on them. Encoded messages are then compared with
 * fixed offsets, sent through encode and decode for equality, and damaged in single places to see
 * the decoder refuse them. The tests share no state.
 */
#include <gtest/gtest.h>

#include "control_messages.hpp"
#include "session_request.hpp"

namespace ambrel_core {
namespace {

using control::ControlAnswer;
using control::decode_answer;
using control::decode_request;

Key key_of(std::uint8_t b) {
  Key k;
  k.fill(b);
  return k;
}

// Each byte carries seven bits, lowest group first, and the high bit says another byte follows.
// For 16 bits, two bytes give 14 bits, so the third may add only two: 127 + (127 << 7) + (3 << 14)
// = 65535.
TEST(WireTest, VarintsAcceptOnlyValuesThatFit) {
  struct Case {
    Bytes bytes;
    int bits;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {{0x00}, 16, 0},
      {{0x80, 0x00}, 16, 0},  // not shortest, still read
      {{0xff, 0xff, 0x03}, 16, 65535},
      {{0xff, 0xff, 0x04}, 16, std::nullopt},        // last byte above 3
      {{0x80, 0x80, 0x80, 0x00}, 16, std::nullopt},  // too long
      {{0xff, 0xff, 0xff, 0xff, 0x0f}, 32, 0xffffffffu},
      {{0xff, 0xff, 0xff, 0xff, 0x10}, 32, std::nullopt},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, 64, UINT64_MAX},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, 64, std::nullopt},
      {{0x80}, 16, std::nullopt},  // missing continuation
  };
  for (const auto& c : cases) {
    wire::MessageReader r(c.bytes);
    // Stays empty when the reader throws, so refusals and values go through the same comparison.
    std::optional<std::uint64_t> got;
    try {
      got = r.varint(c.bits);
    } catch (const wire::Malformed&) {
    }
    EXPECT_EQ(got, c.value) << "bits " << c.bits << " first byte " << int(c.bytes[0]);
  }
  wire::MessageWriter w;
  // 300 is 2 * 128 + 44: the low group goes first as 44 | 0x80 = 0xac, then 2.
  w.varint(300);
  EXPECT_EQ(w.data(), (Bytes{0xac, 0x02}));
}

TEST(ControlMessagesTest, RequestSizesAndBytes) {
  const auto inspect = control::encode(control::Inspect{key_of(0xaa)});
  ASSERT_EQ(inspect.size(), 33u);
  EXPECT_EQ(inspect[0], 0);
  EXPECT_EQ(inspect[32], 0xaa);

  const auto retire = control::encode(control::Retire{Bytes(96, 1)});
  ASSERT_EQ(retire.size(), 98u);
  EXPECT_EQ(retire[0], 3);
  EXPECT_EQ(retire[1], 96);

  // One case byte, 32 key bytes, one length byte, 64 signature bytes and the inner case byte make
  // 99, which puts the length at 33 and the inner case at 98.
  const auto people = control::encode(control::Owner{key_of(2), Bytes(64, 3), control::PeopleRequest{}});
  ASSERT_EQ(people.size(), 99u);
  EXPECT_EQ(people[0], 2);
  EXPECT_EQ(people[33], 64);
  EXPECT_EQ(people[98], 1);
}

TEST(ControlMessagesTest, RefusalIsTwoBytesAndFramed) {
  const auto body = control::encode(ControlAnswer{ControlRefusal::RateLimited});
  EXPECT_EQ(body, (Bytes{4, 3}));
  auto framed = control::frame(body, control::kAnswerLimit);
  ASSERT_TRUE(framed);
  // The frame puts the body's length in front as two bytes, high byte first.
  EXPECT_EQ(*framed, (Bytes{0, 2, 4, 3}));
}

TEST(ControlMessagesTest, EveryMessageRoundTrips) {
  const std::vector<control::ControlRequest> requests = {
      control::Inspect{key_of(1)},
      control::Redeem{key_of(1), key_of(2), Bytes(64, 9), "Ana"},
      control::Owner{key_of(3), Bytes(64, 4), control::CreateInvite{key_of(5), key_of(6), {22, 5900}, 86400}},
      control::Owner{key_of(3), Bytes(64, 4),
                     control::CreateInvite{key_of(5), key_of(6), {22}, std::nullopt}},
      control::Owner{key_of(3), Bytes(63, 4), control::RemoveGuest{key_of(7)}},
      control::Owner{key_of(3), Bytes(64, 4), control::RemoveInvite{key_of(8)}},
      control::Retire{Bytes(96, 2)},
  };
  for (const auto& r : requests) {
    auto back = decode_request(control::encode(r));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
  }
  const std::vector<ControlAnswer> answers = {
      InviteDetails{"Mac", {22}, 5},
      Redemption{{5900}, std::nullopt},
      control::Done{},
      AmbrelPeople{{AmbrelPerson{Bytes(32, 1), "Bo", {22}, 7, std::nullopt}},
                   {AmbrelPendingInvite{Bytes(32, 2), {5900}, UINT64_MAX}}},
      ControlRefusal::Invalid,
  };
  for (const auto& a : answers) {
    auto back = decode_answer(control::encode(a));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, a);
  }
}

TEST(ControlMessagesTest, MalformedBodies) {
  auto inspect = control::encode(control::Inspect{key_of(1)});
  const std::vector<Bytes> bad_requests = {
      {},
      {4},  // no such request
      {2, /*key*/ 0},
      Bytes(inspect.begin(), inspect.end() - 1),
  };
  for (const auto& b : bad_requests) EXPECT_FALSE(decode_request(b)) << b.size();

  // An owner request with case index 4.
  auto owner = control::encode(control::Owner{key_of(3), Bytes(64, 4), control::PeopleRequest{}});
  // PeopleRequest has no fields, so the last byte is its case index.
  owner.back() = 4;
  EXPECT_FALSE(decode_request(owner));

  // Redeem with a name that is not UTF-8.
  auto redeem = control::encode(control::Redeem{key_of(1), key_of(2), Bytes(64, 9), "ab"});
  // The name is the last field; overwriting its final byte keeps the length right, leaving the
  // encoding as the only fault.
  redeem.back() = 0xff;
  EXPECT_FALSE(decode_request(redeem));

  const std::vector<Bytes> bad_answers = {
      {},                           // a zero-length frame: no case index
      {4, 5},                       // refusal index 5
      {1, 1, 22, 2},                // optional tag 2
      {1, 1, 0x80, 0x80, 0x04, 0},  // 3-byte port whose last byte is 4
      {5},
      {3, 0xff, 0xff, 0xff, 0xff, 0x0f},  // huge count, no elements
  };
  for (const auto& b : bad_answers) EXPECT_FALSE(decode_answer(b)) << b.size();

  // Extra bytes after a complete message are not read.
  auto extra = control::encode(ControlAnswer{control::Done{}});
  extra.push_back(0x77);
  EXPECT_TRUE(decode_answer(extra));
}

TEST(ControlMessagesTest, FrameLimits) {
  EXPECT_TRUE(control::frame(Bytes(4096), 4096));
  auto over = control::frame(Bytes(4097), 4096);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), AmbrelError::stream("message too long"));
  EXPECT_TRUE(control::frame(Bytes(65535), 65535));
  // Even without a caller's limit, 65536 does not fit the two-byte length.
  EXPECT_FALSE(control::frame(Bytes(65536), SIZE_MAX));
}

TEST(SessionRequestTest, LayoutIsKeySignaturePortFlows) {
  session::SessionRequest r;
  r.group_key = key_of(1);
  r.signature.fill(2);
  r.port = 5900;
  r.flows = 2;
  const auto bytes = r.encode();
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[32], 2);
  // The port is written high byte first: 5900 = 0x17 * 256 + 0x0c.
  EXPECT_EQ(bytes[96], 0x17);
  EXPECT_EQ(bytes[97], 0x0c);
  EXPECT_EQ(bytes[98], 2);
  EXPECT_EQ(session::SessionRequest::decode(bytes), r);
  // The full layout is 32 + 64 + 2 + 1 = 99 bytes, so 98 lacks the flows byte.
  EXPECT_FALSE(session::SessionRequest::decode(std::span(bytes).first(98)));
  // The proof reverses the encoded order: the signature first, then the group key from byte 64.
  const auto proof = r.proof();
  EXPECT_EQ(proof[0], 2);
  EXPECT_EQ(proof[64], 1);
}

}  // namespace
}  // namespace ambrel_core
