/*
 * Checks the BLAKE3 hasher against a JSON file of known answers and against properties it must
 * keep. The file is parsed once and shared by the tests; inputs are not stored in it but rebuilt
 * from their length. The vector tests cover whole, split and seeking use, and the remaining ones
 * cover reuse after finalizing or resetting and the separation of modes.
 */
#include "crypto/blake3.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "kr_test_paths.h"

namespace {

using crypto_test::as_bytes;
using crypto_test::tohex;
using crypto_test::unhex;

// The three outputs are hex text of the extended output, two digits per byte; their first 64
// digits are the default 32-byte digest.
struct VectorCase {
  std::size_t input_len;
  std::string hash, keyed_hash, derive_key;
};

struct VectorFile {
  std::string key, context;
  std::vector<VectorCase> cases;
};

// Just enough JSON reading for the vector file: the value of a string field
// found after `pos`, and the integer value of a numeric field.
std::size_t value_start(const std::string& text, std::size_t& pos, std::string_view name) {
  // The quotes are part of the search, so looking for "hash" does not stop at "keyed_hash".
  std::string quoted(1, '"');
  quoted.append(name).push_back('"');
  std::size_t at = text.find(quoted, pos);
  if (at == std::string::npos) throw std::runtime_error("missing field " + std::string(name));
  at = text.find(':', at + quoted.size());
  at = text.find_first_not_of(" \t\r\n", at + 1);
  return at;
}

std::string string_field(const std::string& text, std::size_t& pos, std::string_view name) {
  std::size_t at = value_start(text, pos, name);
  if (text.at(at) != '"') throw std::runtime_error("not a string");
  std::size_t end = text.find('"', at + 1);
  // Moving past the closing quote lets the next call search onward from here. Escaped quotes are
  // not handled, so values must not contain them.
  pos = end + 1;
  return text.substr(at + 1, end - at - 1);
}

std::size_t number_field(const std::string& text, std::size_t& pos, std::string_view name) {
  std::size_t at = value_start(text, pos, name);
  std::size_t end = text.find_first_not_of("0123456789", at);
  pos = end;
  return std::stoul(text.substr(at, end - at));
}

const VectorFile& vectors() {
  static const VectorFile file = [] {
    std::ifstream in(std::string(KR_TEST_DATA_DIR) + "/blake3-test-vectors.json");
    if (!in) throw std::runtime_error("cannot open the vector file");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    VectorFile f;
    std::size_t pos = text.find("\"key\"");
    f.key = string_field(text, pos, "key");
    // Back to the start, so the context string may stand before or after the key in the file.
    pos = 0;
    f.context = string_field(text, pos, "context_string");
    pos = text.find("\"cases\"");
    // The position only moves forward, so every case must list its fields in the order read here.
    // The loop ends when no further input_len follows.
    while (text.find("\"input_len\"", pos) != std::string::npos) {
      VectorCase c;
      c.input_len = number_field(text, pos, "input_len");
      c.hash = string_field(text, pos, "hash");
      c.keyed_hash = string_field(text, pos, "keyed_hash");
      c.derive_key = string_field(text, pos, "derive_key");
      f.cases.push_back(std::move(c));
    }
    return f;
  }();
  return file;
}

std::vector<std::uint8_t> input_of(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // The bytes count from 0 to 250 and start again, so index 251 holds 0. As 251 shares no factor
  // with 64 or 1024, neighbouring blocks and chunks differ, and mixing them up would change the
  // hash.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

crypto::Blake3Key vector_key() {
  crypto::Blake3Key k;
  const auto& s = vectors().key;
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void.
  EXPECT_EQ(s.size(), k.size());
  std::copy_n(s.begin(), k.size(), k.begin());
  return k;
}

TEST(Blake3Vectors, FileIsComplete) {
  const auto& f = vectors();
  EXPECT_EQ(f.key, "whats the Elvish word for friend");
  EXPECT_EQ(f.context, "BLAKE3 2019-12-27 16:29:52 test vectors context");
  // Stops the test here on a wrong count, since front() and back() below need a non-empty list.
  ASSERT_EQ(f.cases.size(), 35u);
  EXPECT_EQ(f.cases.front().input_len, 0u);
  EXPECT_EQ(f.cases.back().input_len, 102400u);
}

// Every case in every mode: the full extended output, the default 32-byte
// output, and the one-shot helpers.
TEST(Blake3Vectors, AllModesAllLengths) {
  const auto key = vector_key();
  for (const auto& c : vectors().cases) {
    SCOPED_TRACE("input_len=" + std::to_string(c.input_len));
    const auto input = input_of(c.input_len);
    const std::size_t xof_len = c.hash.size() / 2;

    crypto::Blake3 plain;
    plain.update(input);
    EXPECT_EQ(tohex(plain.finalize_xof(xof_len)), c.hash);
    // Finalizing the same hasher a second time also shows that the call before it left the state
    // alone.
    EXPECT_EQ(tohex(plain.finalize()), c.hash.substr(0, 64));
    EXPECT_EQ(tohex(crypto::blake3(input)), c.hash.substr(0, 64));

    auto keyed = crypto::Blake3::keyed(key);
    keyed.update(input);
    EXPECT_EQ(tohex(keyed.finalize_xof(xof_len)), c.keyed_hash);
    EXPECT_EQ(tohex(crypto::blake3_keyed(key, input)), c.keyed_hash.substr(0, 64));

    auto derive = crypto::Blake3::derive_key(vectors().context);
    derive.update(input);
    EXPECT_EQ(tohex(derive.finalize_xof(xof_len)), c.derive_key);
    EXPECT_EQ(tohex(crypto::blake3_derive_key(vectors().context, input, xof_len)), c.derive_key);
    EXPECT_EQ(tohex(crypto::blake3_derive_key(vectors().context, input)), c.derive_key.substr(0, 64));
  }
}

// Feeding the input in uneven pieces (crossing block and chunk edges at odd
// places) gives the same output as one update.
TEST(Blake3Vectors, IncrementalUpdatesInAnySplit) {
  // The steps sit just below, on and above the block size of 64 and the chunk size of 1024; 4097
  // makes one update finish several chunks.
  const std::size_t splits[] = {1, 7, 63, 64, 65, 1000, 1023, 1024, 1025, 4097};
  for (const auto& c : vectors().cases) {
    const auto input = input_of(c.input_len);
    for (std::size_t step : splits) {
      SCOPED_TRACE("input_len=" + std::to_string(c.input_len) + " step=" + std::to_string(step));
      crypto::Blake3 h;
      // For empty input the loop body never runs, so that case finalizes a hasher that was never
      // updated.
      for (std::size_t off = 0; off < input.size(); off += step)
        h.update(std::span(input).subspan(off, std::min(step, input.size() - off)));
      EXPECT_EQ(tohex(h.finalize_xof(c.hash.size() / 2)), c.hash);
    }
  }
}

TEST(Blake3Vectors, SeekIntoExtendedOutput) {
  // With two chunks the root is a parent node, so seeking is tested on a merged tree.
  const auto& c = vectors().cases.at(17);  // 1025 bytes: more than one chunk
  const auto input = input_of(c.input_len);
  crypto::Blake3 h;
  h.update(input);
  const auto full = unhex(c.hash);
  // The offsets surround the 64-byte output block edge: offset 63 with length 30 takes 1 byte from
  // the first block and 29 from the second.
  for (std::size_t offset : {0u, 1u, 31u, 63u, 64u, 65u, 100u}) {
    for (std::size_t len : {0u, 1u, 30u, 64u}) {
      // Skips ranges that run past the expected output, which has nothing to compare them with.
      if (offset + len > full.size()) continue;
      std::vector<std::uint8_t> out(len);
      h.finalize_seek(offset, out);
      EXPECT_EQ(out, std::vector<std::uint8_t>(full.begin() + offset, full.begin() + offset + len))
          << offset << "+" << len;
    }
  }
}

TEST(Blake3, FinalizeLeavesTheHasherUsableAndResetRestarts) {
  crypto::Blake3 h;
  h.update("hello ");
  const auto first = h.finalize();
  EXPECT_EQ(h.finalize(), first);
  h.update("world");
  EXPECT_EQ(h.finalize(), crypto::blake3("hello world"));
  h.reset();
  EXPECT_EQ(h.finalize(), crypto::blake3(std::string_view{}));

  const auto key = vector_key();
  auto k = crypto::Blake3::keyed(key);
  k.update("abc");
  // Resetting must drop "abc" but keep the key; the result is compared with a fresh keyed hash of
  // "xyz".
  k.reset();
  k.update("xyz");
  EXPECT_EQ(k.finalize(), crypto::blake3_keyed(key, as_bytes("xyz")));
}

TEST(Blake3, ModesAndContextsSeparate) {
  const auto key = vector_key();
  const auto input = input_of(10);
  // The same input must give different digests with and without a key, and under two different
  // contexts.
  EXPECT_NE(crypto::blake3(input), crypto::blake3_keyed(key, input));
  EXPECT_NE(crypto::blake3_derive_key("ctx a", input), crypto::blake3_derive_key("ctx b", input));
  // The output of a longer request starts with the shorter one.
  auto long_out = crypto::blake3_derive_key("ctx a", input, 100);
  auto short_out = crypto::blake3_derive_key("ctx a", input, 16);
  EXPECT_TRUE(std::equal(short_out.begin(), short_out.end(), long_out.begin()));
}

}  // namespace
