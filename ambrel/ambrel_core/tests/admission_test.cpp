/*
 * Tests the group proofs of admission, the retirement statement and the derivations behind invite
 * codes. The proof tests use two fake connection ends that share keying material: a proof is made
 * on the prover's end and checked on the host's, and then one input at a time is changed to see it
 * refused. The invite tests compare derived values with direct BLAKE3 calls and read a host key
 * back out of note data.
 */
#include <gtest/gtest.h>

#include "admission.hpp"
#include "crypto/blake3.hpp"
#include "invites.hpp"
#include "labels.hpp"

namespace ambrel_core {
namespace {

Key key_of(std::uint8_t b) {
  Key k;
  k.fill(b);
  return k;
}

// One end of a connection whose TLS exporter gives `material`.
struct FakeConnection : admission::KeyingMaterialSource {
  // A test sets these fields directly; an empty `material` plays a connection that cannot export
  // any. The last label asked for is kept so that a test can check it.
  Key remote{};
  std::optional<Key> material;
  std::string last_label;
  Key remote_id() const override { return remote; }
  std::optional<Key> export_keying_material(std::string_view label) override {
    last_label = label;
    return material;
  }
};

struct ProofFixture : ::testing::Test {
  Key host_secret = key_of(1);
  Key prover_secret = key_of(2);
  Key group_secret = key_of(3);
  Key host_id = admission::public_key(host_secret);
  Key prover_id = admission::public_key(prover_secret);
  FakeConnection prover_end;  // the prover's end: the remote is the host
  FakeConnection host_end;    // the host's end: the remote is the prover
  Key context = key_of(9);

  void SetUp() override {
    prover_end.remote = host_id;
    host_end.remote = prover_id;
    // Equal material on both ends is what makes them one connection; a test that changes one end's
    // copy plays a different connection.
    prover_end.material = host_end.material = key_of(0x55);
  }
};

TEST_F(ProofFixture, MessageLayoutAndLengths) {
  auto m = admission::export_keying_material(prover_end, labels::kSessionProof, host_id, prover_id, {});
  ASSERT_TRUE(m);
  // The host key fills bytes 29 to 60, which leaves 64 of the 125 bytes after it. The owner
  // message differs only in its label and is 2 bytes shorter, so the length depends on the label.
  EXPECT_EQ(m->size(), 125u);
  EXPECT_EQ(prover_end.last_label, labels::kSessionExporter);
  EXPECT_EQ(Bytes(m->begin() + 29, m->begin() + 61), Bytes(host_id.begin(), host_id.end()));
  EXPECT_EQ(
      admission::export_keying_material(prover_end, labels::kOwnerProof, host_id, prover_id, {})->size(),
      123u);
  EXPECT_EQ(admission::export_keying_material(prover_end, labels::kRedeemProof, host_id, prover_id, context)
                ->size(),
            156u);
}

TEST_F(ProofFixture, EachKindVerifiesOnlyForItsOwnInputs) {
  using admission::Kind;
  for (Kind kind : {Kind::Session, Kind::Owner, Kind::Redeem}) {
    // Only the redeem proof is made over a context; the other two kinds use an empty one.
    const std::span<const std::uint8_t> ctx =
        kind == Kind::Redeem ? std::span<const std::uint8_t>(context) : std::span<const std::uint8_t>();
    // Each side passes its own id and takes the other's from remote_id(): the prover passes
    // prover_id here, the host passes host_id to verify.
    auto proof = admission::prove(prover_end, admission::label(kind), group_secret, prover_id, ctx);
    ASSERT_TRUE(proof);
    Key signer{};
    std::copy(proof->begin() + 64, proof->end(), signer.begin());
    EXPECT_EQ(signer, admission::public_key(group_secret));
    EXPECT_TRUE(admission::verify(*proof, host_end, admission::label(kind), host_id, ctx));

    // Another label.
    for (Kind other : {Kind::Session, Kind::Owner, Kind::Redeem}) {
      if (other != kind) {
        EXPECT_FALSE(admission::verify(*proof, host_end, admission::label(other), host_id, ctx));
      }
    }
    // Another host.
    EXPECT_FALSE(admission::verify(*proof, host_end, admission::label(kind), key_of(7), ctx));
    // Another prover on the same keying material.
    FakeConnection other_peer = host_end;
    // The prover's id is not an argument of verify, so another prover is played by changing the
    // remote of a copied host end.
    other_peer.remote = key_of(8);
    EXPECT_FALSE(admission::verify(*proof, other_peer, admission::label(kind), host_id, ctx));
    // Another connection between the same endpoints.
    FakeConnection other_connection = host_end;
    other_connection.material = key_of(0x56);
    EXPECT_FALSE(admission::verify(*proof, other_connection, admission::label(kind), host_id, ctx));
    // Another context.
    const Key other_context = key_of(10);
    // The redeem proof is tried with a different 32-byte context. The other kinds were proved with
    // none, so any context at all must make them fail.
    EXPECT_FALSE(admission::verify(*proof, host_end, admission::label(kind), host_id,
                                   kind == Kind::Redeem ? std::span<const std::uint8_t>(other_context)
                                                        : std::span<const std::uint8_t>(context)));
    // Any single byte of the signature.
    for (std::size_t i = 0; i < 64; i += 7) {
      // Steps of 7 sample ten positions, 0 to 63, so both the first and the last signature byte
      // are covered. A fresh copy each time keeps it to one flipped bit.
      auto bad = *proof;
      bad[i] ^= 1;
      EXPECT_FALSE(admission::verify(bad, host_end, admission::label(kind), host_id, ctx)) << i;
    }
  }
}

TEST_F(ProofFixture, DeterministicAndRefusesBadKeysOrNoExporter) {
  auto a = admission::prove(prover_end, labels::kOwnerProof, group_secret, prover_id, {});
  auto b = admission::prove(prover_end, labels::kOwnerProof, group_secret, prover_id, {});
  ASSERT_TRUE(a && b);
  // Equal inputs must give equal bytes, so nothing random may enter the signature.
  EXPECT_EQ(*a, *b);

  // Only the key half, bytes 64 to 95, is replaced; the signature stays as it was made.
  auto bad_key = *a;
  std::fill(bad_key.begin() + 64, bad_key.end(), 0);  // a small-order point
  EXPECT_FALSE(admission::verify(bad_key, host_end, labels::kOwnerProof, host_id, {}));
  bad_key[95] = 0xff;
  std::fill(bad_key.begin() + 64, bad_key.end() - 1, 0xff);  // not a point
  EXPECT_FALSE(admission::verify(bad_key, host_end, labels::kOwnerProof, host_id, {}));

  // Without keying material prove reports an error, while verify just answers no.
  FakeConnection mute = prover_end;
  mute.material.reset();
  auto none = admission::prove(mute, labels::kOwnerProof, group_secret, prover_id, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), AmbrelError::stream("the connection exported no keying material"));
  FakeConnection host_mute = host_end;
  host_mute.material.reset();
  EXPECT_FALSE(admission::verify(*a, host_mute, labels::kOwnerProof, host_id, {}));
}

TEST(RetirementTest, StatementVerifiesAndNamesItsGroup) {
  const Key secret = key_of(4);
  const auto statement = admission::retirement_statement(secret);
  Key group{};
  std::copy_n(statement.begin(), 32, group.begin());
  EXPECT_EQ(group, admission::public_key(secret));
  EXPECT_EQ(admission::check_retirement(statement), admission::public_key(secret));
  auto bad = statement;
  // Byte 40 lies after the 32-byte group key, so the statement still names the same group and must
  // fail on its remaining bytes.
  bad[40] ^= 1;
  EXPECT_FALSE(admission::check_retirement(bad));
  EXPECT_FALSE(admission::check_retirement(std::span(statement).first(95)));
}

TEST(InviteCodeTest, DerivationsAreFixedPerCode) {
  const auto code = *invites::decode_code("YBND-RFG8-EJKM-CPQX");
  const auto a = invites::derive(code);
  // Case, dashes and outer spaces do not count: both spellings decode to the same 16 characters
  // and so give the same secrets.
  const auto b = invites::derive(*invites::decode_code(" ybndrfg8ejkmcpqx "));
  EXPECT_EQ(a.code_secret, b.code_secret);
  EXPECT_EQ(a.lookup_key, b.lookup_key);
  // The invite secret comes from the code secret, not from the code's text, so whoever holds the
  // code secret can derive it without the code.
  EXPECT_EQ(a.invite_secret, invites::invite_secret(a.code_secret));
  EXPECT_NE(a.code_secret, a.lookup_key);
  // Each value is BLAKE3 key derivation under its own context.
  const std::span<const std::uint8_t> text(reinterpret_cast<const std::uint8_t*>(code.data()), code.size());
  // The input is the decoded code, not the form with dashes that was typed.
  EXPECT_EQ(crypto::blake3_derive_key(labels::kCodeSecret, text),
            Bytes(a.code_secret.begin(), a.code_secret.end()));
  EXPECT_EQ(crypto::blake3_derive_key(labels::kCodeLookup, text),
            Bytes(a.lookup_key.begin(), a.lookup_key.end()));
  EXPECT_EQ(crypto::blake3_derive_key(labels::kInviteSecret, a.code_secret),
            Bytes(a.invite_secret.begin(), a.invite_secret.end()));
  // Only the last character differs, x against y, and that alone must change the secret.
  EXPECT_NE(invites::derive("ybndrfg8ejkmcpqy").code_secret, a.code_secret);
}

TEST(InviteCodeTest, NoteUserDataHidesTheHostKey) {
  const auto lookup = invites::derive("ybndrfg8ejkmcpqx").lookup_key;
  const Key host = key_of(0xab);
  const auto data = invites::note_user_data(lookup, host);
  // 64 hex digits carry the 32 bytes of a key.
  ASSERT_EQ(data.size(), 64u);
  EXPECT_EQ(data.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The host key is 0xab repeated, so it would show up as "abab" if it were written out unhidden.
  EXPECT_EQ(data.find("abab"), std::string::npos);
  EXPECT_EQ(invites::read_note_user_data(lookup, data), host);
  std::string upper = data;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(invites::read_note_user_data(lookup, upper), host);
  // Length and digits are both checked: 62 and 66 characters are refused, and so is a text of the
  // right 64 that starts with "g".
  EXPECT_FALSE(invites::read_note_user_data(lookup, data.substr(0, 62)));
  EXPECT_FALSE(invites::read_note_user_data(lookup, data + "00"));
  EXPECT_FALSE(invites::read_note_user_data(lookup, "g" + data.substr(1)));
  // With another code's lookup key the note must not give the host; the test accepts either no key
  // or a different one.
  EXPECT_NE(invites::read_note_user_data(invites::derive("ybndrfg8ejkmcpqy").lookup_key, data), host);
}

}  // namespace
}  // namespace ambrel_core
