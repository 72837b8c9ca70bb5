// The relay handshake over a WebSocket joined in memory to a scripted server side: header
// authentication values, the frames the client accepts and in which order, and its errors.
#include <gtest/gtest.h>

#include "coroutine_harness/runtime_test.hpp"
#include "encoding/text.hpp"
#include "memory_pipe.hpp"
#include "pellok_relay/protos/handshake.hpp"
#include "pellok_relay/protos/relay.hpp"

namespace pellok_relay::protos {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Fills all 32 secret bytes with one value, so a test can rebuild the same key from its seed:
// key_of(9) signs in run() and gives the expected public key afterwards.
SecretKey key_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> b{};
  b.fill(seed);
  return SecretKey::from_bytes(b);
}

// A frame is one type byte followed by the payload, so an empty payload still gives a one-byte
// message.
Bytes with_type(FrameType type, Bytes payload) {
  // Sized once: inserting into a one-byte vector trips a false -Wstringop-overflow at -O3.
  Bytes out(1 + payload.size());
  out[0] = static_cast<std::uint8_t>(type);
  std::copy(payload.begin(), payload.end(), out.begin() + 1);
  return out;
}

// What the scripted server sends before the first read of the client's answer, and then after.
struct Script {
  std::vector<std::pair<ws::Opcode, Bytes>> first;
  // Sent only once a binary message has arrived from the client; if none comes, these frames stay
  // unsent.
  std::vector<std::pair<ws::Opcode, Bytes>> after_answer;
};

class HandshakeTest : public coroutine_harness::RuntimeTest {
 protected:
  struct Exchange {
    diagnostics::Result<void> result;
    std::vector<Bytes> client_sent;  // binary messages the server received
  };

  // Plays one script against client_handshake and returns its result with what the server
  // received. Both coroutines hold pointers to locals of this function, so neither may still be
  // running when it returns.
  Exchange run(const Script& script) {
    auto [a, b] = test::pipe();
    ws::WebSocket client(std::move(a), {}, ws::Role::Client);
    ws::WebSocket server(std::move(b), {}, ws::Role::Server);
    // Starting from an error keeps a client that never finishes from looking like a success.
    Exchange out{diagnostics::Error(HandshakeErrc::UnexpectedEnd), {}};
    // The pointers are parameters, not captures: a coroutine frame copies its parameters, while
    // captures stay in the lambda object.
    auto server_side = [](ws::WebSocket* s, const Script* sc, Exchange* o) -> runtime::Awaitable<void> {
      for (const auto& [op, bytes] : sc->first) {
        // A scripted Close goes out with code 1000, and any bytes given with it are ignored.
        if (op == ws::Opcode::Close) {
          s->queue_close(1000);
        } else {
          (void)s->queue(op, bytes);
        }
      }
      (void)co_await s->flush();
      // Both a failed read and an empty one end the server; other opcodes are skipped until the
      // client's binary answer.
      auto m = co_await s->next();
      while (m && *m && (*m)->opcode != ws::Opcode::Binary) m = co_await s->next();
      if (!m || !*m) co_return;
      // Keeps the whole message, type byte included, so payload offsets in the tests are shifted
      // by one.
      o->client_sent.emplace_back((*m)->payload.span().begin(), (*m)->payload.span().end());
      for (const auto& [op, bytes] : sc->after_answer) (void)s->queue(op, bytes);
      (void)co_await s->flush();
    };
    auto client_side = [](ws::WebSocket* c, Exchange* o) -> runtime::Awaitable<void> {
      o->result = co_await client_handshake(*c, key_of(9));
    };
    auto st = runtime::spawn<void>(ex(), server_side(&server, &script, &out));
    auto ct = runtime::spawn<void>(ex(), client_side(&client, &out));
    // The qualified name is needed because this class's own run(script) hides the base one.
    RuntimeTest::run();
    EXPECT_TRUE(ct.is_finished());
    // The server may still wait for an answer that never comes: end it before its WebSocket.
    st.abort();
    RuntimeTest::run();
    return out;
  }
};

// With no challenge the client must send nothing, and payload bytes after the confirmation's type
// byte do no harm.
TEST_F(HandshakeTest, ConfirmationFirstMeansTheHeaderSufficed) {
  for (const Bytes& payload : {Bytes{}, Bytes{1, 2, 3}}) {
    auto out = run({{{ws::Opcode::Binary, with_type(FrameType::ServerConfirmsAuth, payload)}}, {}});
    EXPECT_TRUE(out.result) << out.result.error().report();
    EXPECT_TRUE(out.client_sent.empty());
  }
}

TEST_F(HandshakeTest, ChallengeIsAnsweredWithASignedClientAuth) {
  Bytes challenge(17, 0x5a);  // one byte more than needed: ignored
  // The text and ping messages come before the challenge to show that the client reads past them
  // rather than failing.
  auto out = run({{{ws::Opcode::Text, Bytes{'h', 'i'}},
                   {ws::Opcode::Ping, Bytes{1}},
                   {ws::Opcode::Binary, with_type(FrameType::ServerChallenge, challenge)}},
                  {{ws::Opcode::Binary, with_type(FrameType::ServerConfirmsAuth, {})}}});
  ASSERT_TRUE(out.result) << out.result.error().report();
  ASSERT_EQ(out.client_sent.size(), 1u);
  const Bytes& auth = out.client_sent[0];
  // 1 type byte + 32 key bytes + 1 length byte + 64 signature bytes = 98. The length byte
  // therefore sits at 1 + 32 = 33 and holds 0x40, which is 64.
  ASSERT_EQ(auth.size(), 98u);
  EXPECT_EQ(auth[0], 0x01);
  EXPECT_EQ(auth[33], 0x40);
  const auto expected_key = key_of(9).public_key();
  EXPECT_TRUE(std::equal(expected_key.bytes().begin(), expected_key.bytes().end(), auth.begin() + 1));
  // Only the first 16 of the 17 challenge bytes are signed, so verification gets exactly those.
  std::array<std::uint8_t, 16> first16{};
  std::copy_n(challenge.begin(), 16, first16.begin());
  auto verified = verify_client_auth_payload(std::span(auth).subspan(1), first16);
  ASSERT_TRUE(verified) << verified.error().report();
  EXPECT_EQ(*verified, expected_key);
  // One flipped bit must break verification, which shows the signature is bound to this challenge.
  first16[0] ^= 1;
  EXPECT_FALSE(verify_client_auth_payload(std::span(auth).subspan(1), first16));
}

TEST_F(HandshakeTest, RefusalsAndBrokenExchanges) {
  Bytes big_denial = denial_payload(std::string(70000, 'r'));
  struct Case {
    const char* what;
    Script script;
    std::string text;
  };
  // Denial payloads start with the length of the reason: 0x03 'a' 'b' 'c' gives "abc", 0x02 'n'
  // 'o' 'x' gives "no" with the x left over, and 0x05 'a' promises five bytes but has one, so it
  // fails to deserialize. The checks after the loop pick cases by index, so add new ones at the
  // end.
  const Case cases[] = {
      {"a 15-byte challenge",
       {{{ws::Opcode::Binary, with_type(FrameType::ServerChallenge, Bytes(15, 1))}}, {}},
       "Handshake failed while deserializing ServerChallenge frame"},
      {"a second challenge",
       {{{ws::Opcode::Binary, with_type(FrameType::ServerChallenge, Bytes(16, 1))}},
        {{ws::Opcode::Binary, with_type(FrameType::ServerChallenge, Bytes(16, 1))}}},
       "Unexpected tag, got ServerChallenge, but expected one of [ServerConfirmsAuth, ServerDeniesAuth]"},
      {"a datagram first",
       {{{ws::Opcode::Binary, with_type(FrameType::RelayToClientDatagram, Bytes(40, 0))}}, {}},
       "Unexpected tag, got RelayToClientDatagram, but expected one of [ServerChallenge, ServerConfirmsAuth, "
       "ServerDeniesAuth]"},
      {"frame type 14", {{{ws::Opcode::Binary, Bytes{14}}}, {}}, "Error::FrameTypeError"},
      {"a close", {{{ws::Opcode::Close, {}}}, {}}, "Handshake stream ended prematurely"},
      {"a denial",
       {{{ws::Opcode::Binary, with_type(FrameType::ServerDeniesAuth, {0x03, 'a', 'b', 'c'})}}, {}},
       "The relay denied our authentication (abc)"},
      {"a denial after the answer",
       {{{ws::Opcode::Binary, with_type(FrameType::ServerChallenge, Bytes(16, 1))}},
        {{ws::Opcode::Binary, with_type(FrameType::ServerDeniesAuth, {0x02, 'n', 'o', 'x'})}}},
       "The relay denied our authentication (no)"},
      {"an empty denial",
       {{{ws::Opcode::Binary, with_type(FrameType::ServerDeniesAuth, {})}}, {}},
       "Handshake failed while deserializing ServerDeniesAuth frame"},
      {"a denial whose length runs past its end",
       {{{ws::Opcode::Binary, with_type(FrameType::ServerDeniesAuth, {0x05, 'a'})}}, {}},
       "Handshake failed while deserializing ServerDeniesAuth frame"},
      {"a denial longer than a relay frame",
       {{{ws::Opcode::Binary, with_type(FrameType::ServerDeniesAuth, big_denial)}}, {}},
       "The relay denied our authentication (" + std::string(70000, 'r') + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = run(c.script);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().to_string(), c.text);
  }
  // Index 5 is "a denial". Index 0 fails on a short challenge, which is no denial, so it has no
  // reason to report.
  auto denied = run(cases[5].script);
  EXPECT_EQ(denial_reason(denied.result.error()), "abc");
  EXPECT_EQ(denial_reason(run(cases[0].script).result.error()), std::nullopt);
}

TEST(ClientAuthHeaderTest, IsTheSignedKeyMaterialInBase64url) {
  const auto secret = key_of(3);
  std::array<std::uint8_t, 32> exported{};
  // The largest value is 31 * 7 = 217, so no byte wraps and all 32 differ; mixing up the two
  // halves would show.
  for (std::size_t i = 0; i < exported.size(); ++i) exported[i] = static_cast<std::uint8_t>(i * 7);
  // The 32 exported bytes are split: the first 16 are signed, and the last 16 travel openly as the
  // suffix.
  KeyMaterialClientAuth auth{secret.public_key(), secret.sign(std::span(exported).first(16)), {}};
  std::copy_n(exported.begin() + 16, 16, auth.key_material_suffix.begin());
  const auto header = client_auth_header(auth);
  // 113 bytes are 37 groups of three plus two left over: 37 * 4 + 3 = 151 characters without
  // padding.
  EXPECT_EQ(header.size(), 151u);
  EXPECT_EQ(header.find_first_of("=+/"), std::string::npos);
  const auto wire = encoding::base64url_decode(header);
  ASSERT_TRUE(wire);
  // 32 key bytes + 1 length byte + 64 signature bytes + 16 suffix bytes = 113.
  ASSERT_EQ(wire->size(), 113u);
  EXPECT_EQ((*wire)[32], 0x40);
  const auto parsed = parse_client_auth_header(header);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(verify_client_auth(*parsed, exported));
  // Byte 20 lies in the suffix half (16 to 31), so the signature still matches and the suffix
  // comparison has to catch the change.
  exported[20] ^= 1;  // another connection's material
  EXPECT_FALSE(verify_client_auth(*parsed, exported));
  // 150 characters decode to 112 bytes and 152 to 114, so neither has the required 113.
  EXPECT_FALSE(parse_client_auth_header(header.substr(1)));
  EXPECT_FALSE(parse_client_auth_header(header + "A"));
  EXPECT_FALSE(key_material_auth(secret, nullptr)) << "no header over plain TCP";
}

}  // namespace
}  // namespace pellok_relay::protos
