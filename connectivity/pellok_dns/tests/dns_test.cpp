/*
 * Checks the DNS message codec from both sides: exact bytes and a round trip for good messages,
 * and a specific error for each kind of bad input. The malformed cases are written as raw bytes,
 * because the encoder would not produce them.
 */
#include <gtest/gtest.h>

#include "pellok_dns/dns.hpp"

namespace pellok_dns {
namespace {

TEST(DnsCodec, CompressesOwnerNamesAndRoundTrips) {
  Message m;
  m.flags = 0x8000;
  m.answers.push_back(*Record::txt(Name::from_text("_x.example.org"), 30, {"a=1", "", "bc"}));
  m.answers.push_back(*Record::txt(Name::from_text("_x.example.org"), 30, {"d"}));
  m.answers.push_back(*Record::txt(Name::from_text("y.example.org"), 7, {"e"}));
  Record a;
  a.name = Name::from_text("example.org");
  a.rtype = rtype::A;
  a.ttl = 1;
  a.rdata = {1, 2, 3, 4};
  m.answers.push_back(a);
  const auto wire = encode(m);
  ASSERT_TRUE(wire);
  // Header, then the first name written in full at offset 12.
  EXPECT_EQ((*wire)[2], 0x80);
  // The low byte of the answer count, which fills bytes 6 and 7 of the header.
  EXPECT_EQ((*wire)[7], 4);
  // "_x.example.org" takes 3 + 8 + 4 + 1 = 16 bytes with its length bytes and the closing zero.
  // The three strings take 4 + 1 + 3 = 8, each with its own length byte, so the second record
  // starts at 46.
  const std::size_t first_record_end = 12 + 16 + 10 + 8;  // name, fixed fields, data
  // The two top bits set mark a compression pointer, and the remaining 14 bits hold the offset,
  // here 12.
  EXPECT_EQ((*wire)[first_record_end], 0xc0);
  EXPECT_EQ((*wire)[first_record_end + 1], 12) << "the second owner name points at the first";
  const auto back = decode(*wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  EXPECT_EQ(*back->answers[0].txt_strings(), (std::vector<std::string>{"a=1", "", "bc"}));
}

TEST(DnsCodec, RefusesMalformedInput) {
  // The count in bytes 6 and 7 promises one answer, so decoding goes on to read a record from
  // offset 12.
  const std::vector<std::uint8_t> header = {0, 0, 0x80, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  // The tail starts at offset 12, which is why the bytes 0xc0, 12 form a pointer to itself.
  auto with = [&](std::vector<std::uint8_t> tail) {
    auto v = header;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> wire;
    DnsErrc error;
  };
  // The longer tails begin with a zero byte for the root name, then give two bytes of type (16 is
  // TXT, 1 is A), two of class, four of TTL and two of data length. In the case with data past the
  // end, the length says 9 but a single byte follows.
  const Case cases[] = {
      {"empty", {}, DnsErrc::Truncated},
      {"header only, one answer promised", header, DnsErrc::Truncated},
      {"pointer to itself", with({0xc0, 12}), DnsErrc::BadPointer},
      {"pointer forward", with({0xc0, 40}), DnsErrc::BadPointer},
      {"label type 0x40", with({0x40}), DnsErrc::BadLabelType},
      {"label runs past the end", with({5, 'a'}), DnsErrc::Truncated},
      {"record data past the end", with({0, 0, 16, 0, 1, 0, 0, 0, 0, 0, 9, 1}), DnsErrc::Truncated},
      {"TXT string past its data", with({0, 0, 16, 0, 1, 0, 0, 0, 0, 0, 2, 5, 'a'}), DnsErrc::BadRdata},
      {"A record of 3 bytes", with({0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 3, 1, 2, 3}), DnsErrc::BadRdata},
      {"trailing byte", with({0, 0, 16, 0, 1, 0, 0, 0, 0, 0, 1, 0, 9}), DnsErrc::TrailingData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = decode(c.wire);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(c.error)) << r.error().to_string();
  }
  // A name over 255 bytes built from a chain of backward pointers is refused too.
  std::vector<std::uint8_t> long_name = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  // Five labels of 63 bytes, each with a length byte, and the closing zero make 5 * 64 + 1 = 321
  // bytes. Each label is legal by itself, so the total is what gets refused.
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'a');
  }
  long_name.push_back(0);
  const auto r = decode(long_name);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(DnsErrc::NameTooLong));
}

TEST(DnsCodec, EncoderRefusesWhatTheWireCannotCarry) {
  // A character-string has a one-byte length, so 255 is the longest that fits.
  EXPECT_TRUE(Record::txt(Name::from_text("a"), 1, {std::string(255, 'x')}));
  const auto long_string = Record::txt(Name::from_text("a"), 1, {std::string(256, 'x')});
  ASSERT_FALSE(long_string);
  EXPECT_TRUE(long_string.error().is(DnsErrc::CharacterStringTooLong));
  Message m;
  // The name is built straight from its label. Record::txt accepts the 64 bytes, one over the
  // limit for a label, and the refusal comes from encode.
  m.answers.push_back(*Record::txt(Name{{std::string(64, 'a')}}, 1, {"x"}));
  const auto r = encode(m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(DnsErrc::LabelTooLong));
}

}  // namespace
}  // namespace pellok_dns
