/*
 * Puts the module's random numbers, SHA-2, Ed25519, secret storage and memory wiping on top of
 * libsodium. The random functions, the hash constructors, key creation and signature checking
 * first go through ensure_initialized; hash updates then rely on their constructor having done so.
 * The hash objects can be used for one message after another, and the one-shot functions are short
 * chains over the same classes. Secret buffers and hash states are overwritten through memzero
 * when they are destroyed.
 */
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "crypto/bytes.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/random.hpp"
#include "crypto/secret.hpp"
#include "crypto/sha2.hpp"

namespace crypto {

void ensure_initialized() {
  // The static initialiser runs once, and other threads wait for it. sodium_init returns 1 if the
  // library was already set up, so only a negative result is a failure. It aborts because the
  // noexcept callers could not report one.
  static const bool initialized = [] {
    if (sodium_init() < 0) {
      std::fputs("crypto: the crypto library failed to initialise\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)initialized;
}

bool constant_time_equal(ByteSpan a, ByteSpan b) noexcept {
  // Different lengths return at once, so timing may reveal the length but not where the contents
  // differ.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  // sodium_memcmp needs no initialisation.
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Unlike a plain memset, sodium_memzero is not removed by the compiler when the buffer is about to
// go out of use, which is what the destructors need.
void memzero(void* data, std::size_t size) noexcept {
  if (size != 0) sodium_memzero(data, size);
}

// ---- SecretBuffer ----

SecretBuffer::SecretBuffer(std::size_t size)
    : data_(size ? new std::uint8_t[size]() : nullptr), size_(size) {}

// An empty input allocates nothing and leaves data_ null, so the copy is skipped.
SecretBuffer::SecretBuffer(ByteSpan bytes) : SecretBuffer(bytes.size()) {
  if (size_ != 0) std::memcpy(data_, bytes.data(), size_);
}

SecretBuffer::SecretBuffer(const SecretBuffer& other) : SecretBuffer(other.span()) {}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
  // Emptying the source keeps its destructor from freeing the buffer a second time.
  other.data_ = nullptr;
  other.size_ = 0;
}

SecretBuffer& SecretBuffer::operator=(const SecretBuffer& other) {
  if (this != &other) {
    // The copy is made before the old contents are touched, so a failed allocation leaves this
    // buffer as it was. The move assignment then wipes and frees the old bytes.
    SecretBuffer copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    // Wipes and frees the current bytes before taking over the pointer. Without the
    // self-assignment check above, this would destroy the very data being moved.
    clear();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

SecretBuffer::~SecretBuffer() {
  clear();
}

void SecretBuffer::clear() noexcept {
  if (data_ != nullptr) {
    // Has to come before delete[], while the memory is still owned and size_ still gives its
    // length.
    memzero(data_, size_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
}

// ---- random ----

void random_fill(std::span<std::uint8_t> out) noexcept {
  ensure_initialized();
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  random_fill(out);
  return out;
}

std::uint32_t random_uniform(std::uint32_t upper_bound) noexcept {
  ensure_initialized();
  // With a bound of 0 there is no value below it, so callers must not take this 0 as a valid
  // index. For other bounds the result is uniform in 0 to upper_bound - 1.
  if (upper_bound == 0) return 0;
  return randombytes_uniform(upper_bound);
}

// ---- SHA-2 ----

namespace {

// Views raw member storage as the libsodium state type. The checks stop the build if the state
// outgrows the storage or needs more than 16-byte alignment. std::launder is needed to reach the
// object that the constructor created there with placement new.
template <typename State, typename Storage>
State* as_state(Storage& storage) {
  static_assert(sizeof(State) <= sizeof(Storage));
  static_assert(alignof(State) <= 16);
  return std::launder(reinterpret_cast<State*>(&storage));
}

const std::uint8_t* bytes_of(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) noexcept {
  return Sha256().update(data).finalize();
}

Sha256Digest sha256(std::string_view data) noexcept {
  return Sha256().update(data).finalize();
}

Sha512Digest sha512(std::span<const std::uint8_t> data) noexcept {
  return Sha512().update(data).finalize();
}

Sha512Digest sha512(std::string_view data) noexcept {
  return Sha512().update(data).finalize();
}

Sha256::Sha256() noexcept {
  ensure_initialized();
  // Starts the lifetime of the state object inside the raw storage; its contents are set by
  // reset() on the next line.
  new (state_) crypto_hash_sha256_state;
  reset();
}

Sha256::~Sha256() {
  memzero(state_, sizeof state_);
}

void Sha256::reset() noexcept {
  crypto_hash_sha256_init(as_state<crypto_hash_sha256_state>(state_));
}

Sha256& Sha256::update(std::span<const std::uint8_t> data) noexcept {
  if (!data.empty())
    crypto_hash_sha256_update(as_state<crypto_hash_sha256_state>(state_), data.data(), data.size());
  return *this;
}

Sha256& Sha256::update(std::string_view data) noexcept {
  return update(std::span(bytes_of(data), data.size()));
}

Sha256Digest Sha256::finalize() noexcept {
  Sha256Digest out;
  crypto_hash_sha256_final(as_state<crypto_hash_sha256_state>(state_), out.data());
  // Finalizing starts a new message, so a second finalize() without input returns the digest of
  // empty input.
  reset();
  return out;
}

Sha512::Sha512() noexcept {
  ensure_initialized();
  new (state_) crypto_hash_sha512_state;
  reset();
}

Sha512::~Sha512() {
  memzero(state_, sizeof state_);
}

void Sha512::reset() noexcept {
  crypto_hash_sha512_init(as_state<crypto_hash_sha512_state>(state_));
}

Sha512& Sha512::update(std::span<const std::uint8_t> data) noexcept {
  if (!data.empty())
    crypto_hash_sha512_update(as_state<crypto_hash_sha512_state>(state_), data.data(), data.size());
  return *this;
}

Sha512& Sha512::update(std::string_view data) noexcept {
  return update(std::span(bytes_of(data), data.size()));
}

Sha512Digest Sha512::finalize() noexcept {
  Sha512Digest out;
  crypto_hash_sha512_final(as_state<crypto_hash_sha512_state>(state_), out.data());
  reset();
  return out;
}

// ---- Ed25519 ----

static_assert(crypto_sign_SEEDBYTES == kEd25519SeedSize);
static_assert(crypto_sign_PUBLICKEYBYTES == kEd25519PublicKeySize);
// This is libsodium's expanded form of the secret key, the seed followed by the public key.
static_assert(crypto_sign_SECRETKEYBYTES == 64);
static_assert(crypto_sign_BYTES == kEd25519SignatureSize);

Ed25519KeyPair Ed25519KeyPair::from_seed(std::span<const std::uint8_t, kEd25519SeedSize> seed) noexcept {
  ensure_initialized();
  Ed25519KeyPair kp;
  // Both forms are kept: the seed recreates the pair, and the expanded key lets sign() work
  // without deriving it again.
  kp.seed_ = Ed25519Seed(seed);
  crypto_sign_seed_keypair(kp.public_key_.data(), kp.expanded_.data(), seed.data());
  return kp;
}

Ed25519KeyPair Ed25519KeyPair::generate() noexcept {
  Ed25519Seed seed;
  random_fill(seed.span());
  return from_seed(seed.span());
}

Ed25519Signature Ed25519KeyPair::sign(std::span<const std::uint8_t> message) const noexcept {
  Ed25519Signature sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), expanded_.data());
  return sig;
}

Ed25519PublicKey ed25519_public_key(std::span<const std::uint8_t, kEd25519SeedSize> seed) noexcept {
  return Ed25519KeyPair::from_seed(seed).public_key();
}

// Derives the key pair anew on each call; for many signatures with one key, keeping an
// Ed25519KeyPair saves that work.
Ed25519Signature ed25519_sign(std::span<const std::uint8_t, kEd25519SeedSize> seed,
                              std::span<const std::uint8_t> message) noexcept {
  return Ed25519KeyPair::from_seed(seed).sign(message);
}

bool ed25519_verify(std::span<const std::uint8_t, kEd25519PublicKeySize> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, kEd25519SignatureSize> signature) noexcept {
  ensure_initialized();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) ==
         0;
}

}  // namespace crypto
