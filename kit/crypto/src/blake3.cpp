/*
 * Computes BLAKE3 digests of any output length, in plain, keyed and key-derivation modes. Input
 * gathers in a 64-byte block, full blocks are folded into the running chunk value, and finished
 * 1024-byte chunks become chaining values on a stack that merges them into a binary tree. The
 * newest block is held back until more input arrives, because the last node of the tree needs a
 * different flag. Finalizing rebuilds the open right edge of the tree in a local node and leaves
 * the hasher unchanged, so input can continue afterwards. The modes differ only in their starting
 * key words and flag bits.
 */
#include "crypto/blake3.hpp"

#include <algorithm>
#include <cstring>

namespace crypto {
namespace {

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;

constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;
constexpr std::uint32_t kKeyedHash = 1u << 4;
constexpr std::uint32_t kDeriveKeyContext = 1u << 5;
constexpr std::uint32_t kDeriveKeyMaterial = 1u << 6;

constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Row 1 is the message permutation, and each later row is the row before it read through row 1:
// row 2 begins with row1[row1[0]] = row1[2] = 3. Having the rows ready means the message words
// never have to be moved between rounds.
constexpr std::uint8_t kMsgSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

// Needs n between 1 and 31, since a shift by 32 is undefined for a 32-bit word; g passes 16, 12, 8
// and 7.
inline std::uint32_t rotr(std::uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

inline void store32(std::uint8_t* p, std::uint32_t w) {
  p[0] = static_cast<std::uint8_t>(w);
  p[1] = static_cast<std::uint8_t>(w >> 8);
  p[2] = static_cast<std::uint8_t>(w >> 16);
  p[3] = static_cast<std::uint8_t>(w >> 24);
}

inline void g(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// The full 16-word compression output.
void compress(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint8_t block_len,
              std::uint64_t counter, std::uint32_t flags, std::uint32_t out[16]) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  std::uint32_t s[16] = {cv[0],
                         cv[1],
                         cv[2],
                         cv[3],
                         cv[4],
                         cv[5],
                         cv[6],
                         cv[7],
                         kIv[0],
                         kIv[1],
                         kIv[2],
                         kIv[3],
                         static_cast<std::uint32_t>(counter),
                         static_cast<std::uint32_t>(counter >> 32),
                         block_len,
                         flags};
  for (const auto& r : kMsgSchedule) {
    // These four calls mix the columns of the 4x4 state and the next four mix its diagonals, so a
    // round spreads each word beyond its own column.
    g(s, 0, 4, 8, 12, m[r[0]], m[r[1]]);
    g(s, 1, 5, 9, 13, m[r[2]], m[r[3]]);
    g(s, 2, 6, 10, 14, m[r[4]], m[r[5]]);
    g(s, 3, 7, 11, 15, m[r[6]], m[r[7]]);
    g(s, 0, 5, 10, 15, m[r[8]], m[r[9]]);
    g(s, 1, 6, 11, 12, m[r[10]], m[r[11]]);
    g(s, 2, 7, 8, 13, m[r[12]], m[r[13]]);
    g(s, 3, 4, 9, 14, m[r[14]], m[r[15]]);
  }
  for (int i = 0; i < 8; ++i) {
    // The low eight words are the chaining value; the high eight matter only for root output. The
    // loop still reads cv after writing to out, so the two arrays must not overlap.
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
  memzero(s, sizeof s);
  memzero(m, sizeof m);
}

void compress_in_place(std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint8_t block_len,
                       std::uint64_t counter, std::uint32_t flags) {
  // A separate buffer is needed because compress reads cv while it writes its result.
  std::uint32_t out[16];
  compress(cv, block, block_len, counter, flags, out);
  std::copy(out, out + 8, cv);
  memzero(out, sizeof out);
}

// A node whose compression has not happened yet: either turned into a chaining
// value for its parent or, at the root, into output bytes.
struct Output {
  std::uint32_t input_cv[8];
  std::uint8_t block[kBlockLen];
  std::uint8_t block_len;
  std::uint64_t counter;
  std::uint32_t flags;

  void chaining_value(std::uint32_t cv[8]) const {
    std::copy(input_cv, input_cv + 8, cv);
    compress_in_place(cv, block, block_len, counter, flags);
  }

  void root_bytes(std::uint64_t offset, std::uint8_t* out, std::size_t len) const {
    // At the root the counter numbers the 64-byte output blocks, in place of the node's own
    // counter. Offset 100 starts in block 1 and skips 36 bytes there.
    std::uint64_t block_counter = offset / kBlockLen;
    std::size_t skip = static_cast<std::size_t>(offset % kBlockLen);
    std::uint32_t words[16];
    std::uint8_t bytes[kBlockLen];
    while (len > 0) {
      compress(input_cv, block, block_len, block_counter, flags | kRoot, words);
      for (int i = 0; i < 16; ++i) store32(bytes + 4 * i, words[i]);
      // Only the first block can be entered part-way. For offset 100 and length 100 the loop
      // copies 28, 64 and 8 bytes.
      std::size_t take = std::min(len, kBlockLen - skip);
      std::memcpy(out, bytes + skip, take);
      out += take;
      len -= take;
      skip = 0;
      ++block_counter;
    }
    memzero(words, sizeof words);
    memzero(bytes, sizeof bytes);
  }

  ~Output() {
    memzero(input_cv, sizeof input_cv);
    memzero(block, sizeof block);
  }
};

void parent_output(const std::uint32_t left[8], const std::uint32_t right[8], const std::uint32_t key[8],
                   std::uint32_t flags, Output& out) {
  // A parent starts from the key words, not from a child's value, and carries both children as its
  // message: left in bytes 0 to 31, right in bytes 32 to 63. Swapping them would change the hash.
  std::copy(key, key + 8, out.input_cv);
  for (int i = 0; i < 8; ++i) {
    store32(out.block + 4 * i, left[i]);
    store32(out.block + 32 + 4 * i, right[i]);
  }
  out.block_len = kBlockLen;
  out.counter = 0;
  out.flags = flags | kParent;
}

void key_words(std::span<const std::uint8_t, kBlake3KeySize> key, std::uint32_t words[8]) {
  for (int i = 0; i < 8; ++i) words[i] = load32(key.data() + 4 * i);
}

}  // namespace

Blake3::Blake3() noexcept : Blake3(kIv, 0) {}

// The key words are kept for the life of the object because every new chunk, every parent node and
// reset() start from them.
Blake3::Blake3(const std::uint32_t key[8], std::uint32_t flags) noexcept : flags_(flags) {
  std::copy(key, key + 8, key_);
  reset();
}

Blake3::~Blake3() {
  memzero(key_, sizeof key_);
  memzero(chunk_cv_, sizeof chunk_cv_);
  memzero(block_, sizeof block_);
  memzero(cv_stack_, sizeof cv_stack_);
}

Blake3 Blake3::keyed(std::span<const std::uint8_t, kBlake3KeySize> key) noexcept {
  std::uint32_t words[8];
  key_words(key, words);
  Blake3 h(words, kKeyedHash);
  memzero(words, sizeof words);
  return h;
}

// Works in two passes: the context string is hashed under its own flag, and that digest becomes
// the key of the returned hasher, which then absorbs the key material under another flag.
Blake3 Blake3::derive_key(std::string_view context) noexcept {
  Blake3 context_hasher(kIv, kDeriveKeyContext);
  context_hasher.update(context);
  Blake3Hash context_key = context_hasher.finalize();
  std::uint32_t words[8];
  key_words(context_key, words);
  Blake3 h(words, kDeriveKeyMaterial);
  memzero(words, sizeof words);
  memzero(context_key.data(), context_key.size());
  return h;
}

// Leaves key_ and flags_ alone, so a keyed or key-deriving hasher starts over in the same mode.
void Blake3::reset() noexcept {
  std::copy(key_, key_ + 8, chunk_cv_);
  chunk_counter_ = 0;
  std::memset(block_, 0, sizeof block_);
  block_len_ = 0;
  blocks_compressed_ = 0;
  cv_stack_len_ = 0;
}

// Takes the value of a just finished chunk and the number of finished chunks including it, which
// must not be zero or the loop would not end. Between calls the stack holds one subtree per set
// bit of that count, largest at the bottom. With 4 chunks (binary 100) it merges twice, first with
// chunk 3, then with the pair 1-2, and leaves one entry.
void Blake3::push_cv(const std::uint32_t cv[8], std::uint64_t total_chunks) noexcept {
  // Merge completed subtrees: one merge per trailing zero bit of the chunk count.
  std::uint32_t new_cv[8];
  std::copy(cv, cv + 8, new_cv);
  while ((total_chunks & 1) == 0) {
    --cv_stack_len_;
    Output parent;
    parent_output(cv_stack_[cv_stack_len_], new_cv, key_, flags_, parent);
    parent.chaining_value(new_cv);
    total_chunks >>= 1;
  }
  std::copy(new_cv, new_cv + 8, cv_stack_[cv_stack_len_]);
  ++cv_stack_len_;
  memzero(new_cv, sizeof new_cv);
}

Blake3& Blake3::update(std::span<const std::uint8_t> data) noexcept {
  const std::uint8_t* in = data.data();
  std::size_t len = data.size();
  while (len > 0) {
    // Both fullness checks run before any bytes are taken and only while input remains. After
    // exactly 1024 bytes the state therefore rests at 15 compressed blocks plus a full buffer, 15
    // * 64 + 64, and the chunk closes on the next byte.
    std::size_t chunk_len = std::size_t{blocks_compressed_} * kBlockLen + block_len_;
    if (chunk_len == kChunkLen) {
      // The chunk is complete and more input follows, so it is not the root.
      Output out;
      std::copy(chunk_cv_, chunk_cv_ + 8, out.input_cv);
      std::memcpy(out.block, block_, kBlockLen);
      out.block_len = block_len_;
      out.counter = chunk_counter_;
      out.flags = flags_ | kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0);
      std::uint32_t cv[8];
      out.chaining_value(cv);
      // The count passed is one more than the chunk's own index, so chunk_counter_ may only
      // advance after the chunk has been compressed under its old value.
      push_cv(cv, chunk_counter_ + 1);
      memzero(cv, sizeof cv);
      std::copy(key_, key_ + 8, chunk_cv_);
      ++chunk_counter_;
      std::memset(block_, 0, sizeof block_);
      block_len_ = 0;
      blocks_compressed_ = 0;
    }
    if (block_len_ == kBlockLen) {
      // A full block with more input after it: compress it now.
      compress_in_place(chunk_cv_, block_, kBlockLen, chunk_counter_,
                        flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0));
      ++blocks_compressed_;
      // Clearing the buffer keeps a short final block padded with zeros; leftover bytes from the
      // previous block would otherwise enter the hash.
      std::memset(block_, 0, sizeof block_);
      block_len_ = 0;
    }
    std::size_t take = std::min(len, kBlockLen - block_len_);
    std::memcpy(block_ + block_len_, in, take);
    block_len_ = static_cast<std::uint8_t>(block_len_ + take);
    in += take;
    len -= take;
  }
  return *this;
}

Blake3& Blake3::update(std::string_view data) noexcept {
  return update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

void Blake3::finalize_seek(std::uint64_t offset, std::span<std::uint8_t> out) const noexcept {
  Output output;
  std::copy(chunk_cv_, chunk_cv_ + 8, output.input_cv);
  std::memcpy(output.block, block_, kBlockLen);
  output.block_len = block_len_;
  output.counter = chunk_counter_;
  // An input of at most 64 bytes is a chunk of one block, which carries the start and the end flag
  // together.
  output.flags = flags_ | kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0);
  std::uint32_t cv[8];
  // Walks the stack from the newest, smallest subtree to the oldest, always placing the stored
  // value on the left. With 7 chunks the stack holds subtrees of 4 and 2 chunks: the open seventh
  // joins the 2, and the result joins the 4. With a single chunk the stack is empty and the chunk
  // itself is the root.
  for (std::size_t remaining = cv_stack_len_; remaining > 0; --remaining) {
    output.chaining_value(cv);
    parent_output(cv_stack_[remaining - 1], cv, key_, flags_, output);
  }
  memzero(cv, sizeof cv);
  output.root_bytes(offset, out.data(), out.size());
}

void Blake3::finalize(std::span<std::uint8_t> out) const noexcept {
  finalize_seek(0, out);
}

Blake3Hash Blake3::finalize() const noexcept {
  Blake3Hash h;
  finalize(h);
  return h;
}

// The length does not enter the hash, so a shorter request returns a prefix of a longer one.
Bytes Blake3::finalize_xof(std::size_t length) const {
  Bytes out(length);
  finalize(out);
  return out;
}

Blake3Hash blake3(std::span<const std::uint8_t> data) noexcept {
  return Blake3().update(data).finalize();
}

Blake3Hash blake3(std::string_view data) noexcept {
  return Blake3().update(data).finalize();
}

Blake3Hash blake3_keyed(std::span<const std::uint8_t, kBlake3KeySize> key,
                        std::span<const std::uint8_t> data) noexcept {
  return Blake3::keyed(key).update(data).finalize();
}

void blake3_derive_key(std::string_view context, std::span<const std::uint8_t> key_material,
                       std::span<std::uint8_t> out) noexcept {
  Blake3::derive_key(context).update(key_material).finalize(out);
}

Bytes blake3_derive_key(std::string_view context, std::span<const std::uint8_t> key_material,
                        std::size_t out_len) {
  Bytes out(out_len);
  blake3_derive_key(context, key_material, std::span<std::uint8_t>(out));
  return out;
}

}  // namespace crypto
