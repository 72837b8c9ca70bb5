/*
 * Checks the crypto library's signing, hashing, comparison, random and secret-holding code through
 * its public functions. Known answers are kept as hex text: inputs are decoded to bytes, and
 * results are encoded back to hex or compared with fixed-size arrays. Where the library offers
 * several routes to one result, such as a key pair and a free function, or one-shot and
 * incremental hashing, each route is held to the same expected value. The tests share only
 * constant tables and helpers, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/random.hpp"
#include "crypto/secret.hpp"
#include "crypto/sha2.hpp"
#include "test_util.hpp"

namespace {

using crypto_test::as_bytes;
using crypto_test::tohex;
using crypto_test::unhex;

// Decodes hex into an array whose size is part of its type, as the key and signature parameters
// need. A wrong length is reported by a non-fatal check, so the code after it still runs and has
// to cope with that length.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(std::string_view hex) {
  auto v = unhex(hex);
  EXPECT_EQ(v.size(), N);
  std::array<std::uint8_t, N> a{};
  // The smaller of the two sizes bounds the copy: with N = 32, a 31-byte input leaves the last
  // byte zero, and a 33-byte input loses its last byte.
  std::copy_n(v.begin(), std::min(N, v.size()), a.begin());
  return a;
}

// One known answer, all in hex. The digits must be lowercase, because computed values are compared
// as text with what tohex() produces. Adjacent string literals join into one, so a signature split
// over several lines is still a single string.
struct Ed25519Vector {
  const char* name;
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032, section 7.1, tests 1 to 3.
const Ed25519Vector kEd25519Vectors[] = {
    {"test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
     "0595bbe"
     "24655141438e7a100b"},
    {"test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2ea"
     "eb4302a"
     "eeb00d291612bb0c00"},
    {"test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e"
     "9716ed2"
     "8dc027beceea1ec40a"},
};

TEST(Ed25519, KnownAnswerVectors) {
  for (const auto& v : kEd25519Vectors) {
    SCOPED_TRACE(v.name);
    const auto seed = fixed<32>(v.seed);
    const auto message = unhex(v.message);
    // Everything is derived from the seed alone, so the public key and signature can be compared
    // exactly: Ed25519 signing is deterministic and uses no fresh randomness.
    const auto kp = crypto::Ed25519KeyPair::from_seed(seed);
    EXPECT_EQ(tohex(kp.public_key()), v.public_key);
    EXPECT_EQ(tohex(crypto::ed25519_public_key(seed)), v.public_key);
    EXPECT_EQ(tohex(kp.sign(message)), v.signature);
    EXPECT_EQ(tohex(crypto::ed25519_sign(seed, message)), v.signature);
    EXPECT_TRUE(crypto::ed25519_verify(kp.public_key(), message, fixed<64>(v.signature)));
  }
}

TEST(Ed25519, AnyFlippedBitFailsVerification) {
  // This vector has a two-byte message, so the message loop below tries 16 flips. With the first
  // vector's empty message that loop would run zero times and check nothing.
  const auto& v = kEd25519Vectors[2];
  const auto pk = fixed<32>(v.public_key);
  const auto sig = fixed<64>(v.signature);
  const auto msg = unhex(v.message);
  for (std::size_t bit = 0; bit < sig.size() * 8; ++bit) {
    auto bad = sig;
    // Turns a running bit number into a byte and a mask: bit 13 is in byte 1 with mask 1 << 5 =
    // 32. Each round starts from a fresh copy, so exactly one bit differs from the valid input.
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(crypto::ed25519_verify(pk, msg, bad)) << "signature bit " << bit;
  }
  for (std::size_t bit = 0; bit < msg.size() * 8; ++bit) {
    auto bad = msg;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(crypto::ed25519_verify(pk, bad, sig)) << "message bit " << bit;
  }
  for (std::size_t bit = 0; bit < pk.size() * 8; ++bit) {
    auto bad = pk;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(crypto::ed25519_verify(bad, msg, sig)) << "key bit " << bit;
  }
  // A different message entirely, and garbage keys and signatures, fail without harm.
  EXPECT_FALSE(crypto::ed25519_verify(pk, as_bytes("other"), sig));
  std::array<std::uint8_t, 32> zero_key{};
  std::array<std::uint8_t, 64> zero_sig{};
  EXPECT_FALSE(crypto::ed25519_verify(zero_key, msg, zero_sig));
  std::array<std::uint8_t, 32> ones_key;
  // The array is declared without an initializer, so this fill must come before its first use.
  ones_key.fill(0xff);
  EXPECT_FALSE(crypto::ed25519_verify(ones_key, msg, sig));
}

TEST(Ed25519, GeneratedKeysSignAndVerify) {
  const auto a = crypto::Ed25519KeyPair::generate();
  const auto b = crypto::Ed25519KeyPair::generate();
  EXPECT_NE(a.public_key(), b.public_key());
  const auto msg = as_bytes("a message");
  const auto sig = a.sign(msg);
  EXPECT_TRUE(crypto::ed25519_verify(a.public_key(), msg, sig));
  EXPECT_FALSE(crypto::ed25519_verify(b.public_key(), msg, sig));
  // The key pair rebuilt from its seed is the same key.
  EXPECT_EQ(crypto::Ed25519KeyPair::from_seed(a.seed().span()).public_key(), a.public_key());
  // Streams both the key pair and its seed, then searches the text for the seed's hex form; npos
  // means that it does not appear.
  std::ostringstream os;
  os << a << a.seed();
  EXPECT_EQ(os.str().find(tohex(a.seed().span())), std::string::npos);
}

TEST(Sha2, KnownAnswers) {
  struct Case {
    std::string_view input, sha256, sha512;
  };
  const Case cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4"
       "423643ce8"
       "0e2a9ac94fa54ca49f"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b93"
       "1bd474"
       "17a81a538327af927da3e"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad8"
       "5c7a71dd"
       "70354ec631238ca3445"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(tohex(crypto::sha256(c.input)), c.sha256);
    EXPECT_EQ(tohex(crypto::sha256(as_bytes(c.input))), c.sha256);
    EXPECT_EQ(tohex(crypto::sha512(c.input)), c.sha512);
    EXPECT_EQ(tohex(crypto::sha512(as_bytes(c.input))), c.sha512);
    // Byte by byte through the incremental hashers.
    crypto::Sha256 h256;
    crypto::Sha512 h512;
    for (char ch : c.input) {
      // The view covers one character and points at the loop variable, so it is valid only within
      // this iteration. For the empty input the loop does not run, and finalize() must give the
      // hash of no data.
      h256.update(std::string_view(&ch, 1));
      h512.update(std::string_view(&ch, 1));
    }
    EXPECT_EQ(tohex(h256.finalize()), c.sha256);
    EXPECT_EQ(tohex(h512.finalize()), c.sha512);
    // finalize() starts over.
    EXPECT_EQ(tohex(h256.update(c.input).finalize()), c.sha256);
    EXPECT_EQ(tohex(h512.update(c.input).finalize()), c.sha512);
  }
}

TEST(Sha2, CopyForksTheState) {
  crypto::Sha256 a;
  a.update("ab");
  // The copy must hold its own state. If both objects shared one, the two updates would mix into
  // "abcd" and neither digest below would match.
  crypto::Sha256 b = a;
  a.update("c");
  b.update("d");
  EXPECT_EQ(a.finalize(), crypto::sha256("abc"));
  EXPECT_EQ(b.finalize(), crypto::sha256("abd"));
}

TEST(ConstantTime, CompareTable) {
  struct Case {
    std::vector<std::uint8_t> a, b;
    bool equal;
  };
  // The rows place the difference in the first byte, the last byte or the top bit alone, and
  // include unequal lengths, where a shared prefix or an empty side must still compare unequal.
  const Case cases[] = {
      {{}, {}, true},
      {{1}, {1}, true},
      {{1}, {2}, false},
      {{1, 2, 3}, {1, 2, 3}, true},
      {{1, 2, 3}, {1, 2, 4}, false},
      {{0, 2, 3}, {1, 2, 3}, false},
      {{1, 2, 3}, {1, 2}, false},
      {{}, {0}, false},
      {{0x80}, {0x00}, false},
      {std::vector<std::uint8_t>(100, 7), std::vector<std::uint8_t>(100, 7), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::constant_time_equal(c.a, c.b), c.equal) << tohex(c.a) << " vs " << tohex(c.b);
    // Swapping the arguments checks that the answer does not depend on which side is longer.
    EXPECT_EQ(crypto::constant_time_equal(c.b, c.a), c.equal);
  }
}

TEST(Random, FillsAndVaries) {
  const auto a = crypto::random_array<32>();
  const auto b = crypto::random_array<32>();
  EXPECT_NE(a, b);
  EXPECT_EQ(crypto::random_bytes(17).size(), 17u);
  EXPECT_TRUE(crypto::random_bytes(0).empty());
  // Results must lie in 0 to 2, as the bound is exclusive. Bounds 0 and 1 are the edge cases
  // below: both must answer 0.
  for (int i = 0; i < 200; ++i) EXPECT_LT(crypto::random_uniform(3), 3u);
  EXPECT_EQ(crypto::random_uniform(0), 0u);
  EXPECT_EQ(crypto::random_uniform(1), 0u);
}

TEST(Init, ConcurrentFirstUseIsSafe) {
  std::vector<std::thread> threads;
  // Sized before any thread starts, so the elements never move. Each thread writes only its own
  // element, which is why no lock is needed, and the results are read only after every join.
  std::vector<std::array<std::uint8_t, 16>> out(8);
  for (std::size_t i = 0; i < out.size(); ++i)
    threads.emplace_back([&out, i] {
      crypto::ensure_initialized();
      out[i] = crypto::random_array<16>();
    });
  for (auto& t : threads) t.join();
  for (std::size_t i = 1; i < out.size(); ++i) EXPECT_NE(out[i], out[0]);
}

TEST(Secret, WipedWhenMovedFromAndPrintedRedacted) {
  const std::array<std::uint8_t, 4> raw{1, 2, 3, 4};
  crypto::SecretBytes<4> s(raw);
  crypto::SecretBytes<4> copy = s;
  EXPECT_TRUE(copy == s);
  // The copy made earlier is the reference from here on, since the source of a move can no longer
  // show what value it held.
  crypto::SecretBytes<4> moved = std::move(s);
  EXPECT_TRUE(moved == copy);
  const std::array<std::uint8_t, 4> zero{};
  // Reads the moved-from object on purpose: its four bytes must still be accessible and now be
  // zero. The same is checked for move assignment below.
  EXPECT_TRUE(std::equal(s.data(), s.data() + 4, zero.begin()));  // NOLINT(bugprone-use-after-move)
  crypto::SecretBytes<4> assigned;
  assigned = std::move(moved);
  EXPECT_TRUE(assigned == copy);
  EXPECT_TRUE(std::equal(moved.data(), moved.data() + 4, zero.begin()));  // NOLINT(bugprone-use-after-move)
  assigned.wipe();
  // The copy still holds 1, 2, 3, 4, so inequality shows that the wipe changed this object and did
  // not reach the copy.
  EXPECT_FALSE(assigned == copy);

  std::ostringstream os;
  os << copy;
  EXPECT_EQ(os.str(), "<redacted>");
}

TEST(Secret, BufferOwnsWipesAndCopies) {
  const std::vector<std::uint8_t> raw{9, 8, 7, 6, 5};
  crypto::SecretBuffer a(raw);
  ASSERT_EQ(a.size(), 5u);
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), a.data()));
  crypto::SecretBuffer b = a;
  EXPECT_TRUE(a == b);
  // Moving must leave the source empty, not merely zeroed, while the new owner still equals the
  // earlier copy.
  crypto::SecretBuffer c = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(c == b);
  c = b;
  EXPECT_TRUE(c == b);
  // The explicit std::size_t selects construction by length: three bytes, the first of which is
  // checked to be zero. Assigning it also replaces a five-byte value with a shorter one.
  c = crypto::SecretBuffer(std::size_t{3});
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], 0);
  c.clear();
  EXPECT_TRUE(c.empty());
  std::ostringstream os;
  os << b;
  EXPECT_EQ(os.str(), "<redacted>");
  crypto::SecretBuffer empty;
  EXPECT_TRUE(empty == crypto::SecretBuffer());
}

}  // namespace
