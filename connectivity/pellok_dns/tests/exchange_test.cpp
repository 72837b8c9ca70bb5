/*
 * Checks how DNS queries are built and how replies are judged, entirely in memory, without sockets
 * or a clock. Small builders make records and a response message, which is encoded to bytes and
 * given to read_answer with the name, type and id of the query it should answer. The outcome
 * carries a kind and, where they apply, record data, a TTL and the response code. The cases move
 * from replies that don't belong to the query, through codes and flags, to chains of CNAME
 * records.
 */
#include <gtest/gtest.h>

#include "pellok_dns/exchange.hpp"

namespace pellok_dns {
namespace {

// The last octet is the caller's choice, so a test can tell records apart by the final byte of
// their data.
Record a_record(const std::string& name, std::uint32_t ttl, std::uint8_t last) {
  return Record{Name::from_text(name), rtype::A, kClassIn, ttl, {192, 0, 2, last}};
}

// The target is written in uncompressed wire form: each label after its length, then a zero byte.
// "a.example" becomes 1, "a", 7, "example", 0.
Record cname(const std::string& name, const std::string& target, std::uint32_t ttl) {
  Record r{Name::from_text(name), rtype::CNAME, kClassIn, ttl, {}};
  for (const auto& l : Name::from_text(target).labels) {
    r.rdata.push_back(static_cast<std::uint8_t>(l.size()));
    r.rdata.insert(r.rdata.end(), l.begin(), l.end());
  }
  r.rdata.push_back(0);
  return r;
}

// SOA data is two names followed by five 32-bit numbers. The record's TTL and the last number, the
// minimum, are parameters because together they decide how long a negative answer holds.
Record soa(std::uint32_t ttl, std::uint32_t minimum) {
  Record r{Name::from_text("example"), rtype::SOA, kClassIn, ttl, {}};
  for (const char* n : {"ns.example", "hostmaster.example"}) {
    for (const auto& l : Name::from_text(n).labels) {
      r.rdata.push_back(static_cast<std::uint8_t>(l.size()));
      r.rdata.insert(r.rdata.end(), l.begin(), l.end());
    }
    r.rdata.push_back(0);
  }
  // Each number goes out with its high byte first: 900 becomes 0, 0, 3, 132. The first four values
  // are fillers.
  for (std::uint32_t v : {1u, 2u, 3u, 4u, minimum})
    for (int s = 24; s >= 0; s -= 8) r.rdata.push_back(static_cast<std::uint8_t>(v >> s));
  return r;
}

// The flags are taken as given, response bit included, so a caller can also build a message that
// lacks it or carries an error code.
Message response(std::uint16_t id, std::uint16_t flags, const std::string& qname = "www.example",
                 std::uint16_t qtype = rtype::A) {
  Message m;
  m.id = id;
  m.flags = flags;
  m.questions.push_back(Question{Name::from_text(qname), qtype, kClassIn});
  return m;
}

std::vector<std::uint8_t> wire(const Message& m) {
  return encode(m).value();
}

TEST(ExchangeTest, QueryCarriesIdQuestionRecursionAndEdns) {
  const auto q = make_query("Www.Example.", rtype::AAAA, 0x1234).value();
  const auto m = decode(q).value();
  EXPECT_EQ(m.id, 0x1234);
  EXPECT_EQ(m.flags, kFlagRecursionDesired);
  ASSERT_EQ(m.questions.size(), 1U);
  // The final dot is dropped but the letter case is kept as the caller wrote it.
  EXPECT_EQ(m.questions[0].name.to_text(), "Www.Example");
  EXPECT_EQ(m.questions[0].qtype, rtype::AAAA);
  ASSERT_EQ(m.additionals.size(), 1U);
  // Type 41 is the EDNS OPT pseudo-record. It belongs to the root name, hence the empty labels,
  // and its class field carries the UDP payload size the sender accepts.
  EXPECT_EQ(m.additionals[0].rtype, 41);
  EXPECT_EQ(m.additionals[0].rclass, kEdnsPayloadSize);
  EXPECT_TRUE(m.additionals[0].name.labels.empty());
  EXPECT_FALSE(make_query(std::string(64, 'a') + ".example", rtype::A, 1));
}

TEST(ExchangeTest, WhatDoesNotAnswerThisQueryIsIgnored) {
  // This message is the accepted one: it is read as an answer at the end of the test.
  auto ok = response(7, kFlagResponse);
  ok.answers.push_back(a_record("www.example", 60, 1));
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  auto no_qr = ok;
  no_qr.flags = 0;
  auto other_type = response(7, kFlagResponse, "www.example", rtype::AAAA);
  auto other_name = response(7, kFlagResponse, "www.example.org");
  auto two_questions = ok;
  two_questions.questions.push_back(two_questions.questions[0]);
  // The last case has the right id, 7, and the response bit, but its three bytes fall short of the
  // 12-byte DNS header.
  const Case cases[] = {
      {"other id", wire(response(8, kFlagResponse))},
      {"no response bit", wire(no_qr)},
      {"other type", wire(other_type)},
      {"other name", wire(other_name)},
      {"two questions", wire(two_questions)},
      {"too short", {0, 7, 0x80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_answer(c.bytes, "www.example", rtype::A, 7).kind, ExchangeOutcome::Kind::NotOurs);
  }
  // Names compare without regard to case, so the answer to WWW.example is ours.
  const auto answer = read_answer(wire(ok), "WWW.EXAMPLE.", rtype::A, 7);
  EXPECT_EQ(answer.kind, ExchangeOutcome::Kind::Answer);
  EXPECT_EQ(answer.rdata.size(), 1U);
}

TEST(ExchangeTest, OutcomesByCodeAndFlags) {
  // The low four bits of the flags are the response code: 3 is NXDOMAIN, 2 SERVFAIL and 5 REFUSED.
  auto nx = response(1, kFlagResponse | 3);
  // The negative TTL is the smaller of the SOA's own TTL and its minimum: 60 of 300 and 60 here,
  // and 30 of 30 and 900 for the no-data case below.
  nx.authorities.push_back(soa(300, 60));
  auto nx_no_soa = response(1, kFlagResponse | 3);
  auto servfail = response(1, kFlagResponse | 2);
  auto refused = response(1, kFlagResponse | 5);
  auto tc = response(1, kFlagResponse | kFlagTruncated);
  auto nodata = response(1, kFlagResponse);
  nodata.authorities.push_back(soa(30, 900));
  auto garbled_tc = wire(tc);
  garbled_tc.push_back(0xff);  // cut records: the TC bit still counts
  // The same stray byte without the TC bit makes the whole message unreadable, although its header
  // and question are intact.
  auto garbled = wire(nodata);
  garbled.push_back(0xff);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    ExchangeOutcome::Kind kind;
    std::optional<std::uint32_t> ttl;
    std::uint8_t rcode;
  };
  const Case cases[] = {
      {"nxdomain", wire(nx), ExchangeOutcome::Kind::NxDomain, 60, 3},
      {"nxdomain without soa", wire(nx_no_soa), ExchangeOutcome::Kind::NxDomain, std::nullopt, 3},
      {"servfail", wire(servfail), ExchangeOutcome::Kind::ServerError, std::nullopt, 2},
      {"refused", wire(refused), ExchangeOutcome::Kind::ServerError, std::nullopt, 5},
      {"truncated", wire(tc), ExchangeOutcome::Kind::Truncated, std::nullopt, 0},
      {"truncated and cut", garbled_tc, ExchangeOutcome::Kind::Truncated, std::nullopt, 0},
      {"no data", wire(nodata), ExchangeOutcome::Kind::Answer, 30, 0},
      {"unreadable", garbled, ExchangeOutcome::Kind::Malformed, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = read_answer(c.bytes, "www.example", rtype::A, 1);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.ttl, c.ttl);
    EXPECT_EQ(out.rcode, c.rcode);
    // None of these outcomes carries records; a no-data reply is an Answer with an empty list.
    EXPECT_TRUE(out.rdata.empty());
  }
}

TEST(ExchangeTest, FollowsTheCnameChainAndTakesTheSmallestTtl) {
  auto m = response(9, kFlagResponse);
  m.answers.push_back(cname("www.example", "edge.Example", 300));
  m.answers.push_back(cname("edge.example", "host.cdn.example", 120));
  m.answers.push_back(a_record("host.cdn.example", 600, 1));
  m.answers.push_back(a_record("HOST.cdn.example", 90, 2));
  m.answers.push_back(a_record("unrelated.example", 5, 3));  // not on the chain
  // The links go www, edge, host, with names matched regardless of case. The TTL is the least of
  // 300, 120, 600 and 90; the 5 of the unrelated record must not count.
  const auto out = read_answer(wire(m), "www.example", rtype::A, 9);
  ASSERT_EQ(out.kind, ExchangeOutcome::Kind::Answer);
  ASSERT_EQ(out.rdata.size(), 2U);
  EXPECT_EQ(out.rdata[0].back(), 1);
  EXPECT_EQ(out.rdata[1].back(), 2);
  EXPECT_EQ(out.ttl, 90U);
}

TEST(ExchangeTest, ACnameLoopEndsWithoutRecords) {
  auto m = response(9, kFlagResponse);
  m.answers.push_back(cname("www.example", "a.example", 60));
  // Points back to the start. Following the links must stop and not go round forever, and as no
  // address turns up the answer is empty.
  m.answers.push_back(cname("a.example", "www.example", 60));
  const auto out = read_answer(wire(m), "www.example", rtype::A, 9);
  EXPECT_EQ(out.kind, ExchangeOutcome::Kind::Answer);
  EXPECT_TRUE(out.rdata.empty());
}

}  // namespace
}  // namespace pellok_dns
