// Prints the hashing throughput of the portable BLAKE3 beside libsodium's
// SHA-256 and SHA-512 on the same input, for a few input sizes.
//
//   bench_blake3 [total_megabytes_per_case]   (default 64)

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "bench_support/arguments.hpp"
#include "crypto/blake3.hpp"
#include "crypto/sha2.hpp"

namespace {

// Hashes about total bytes in chunk-sized calls and returns the speed in units of 1024 * 1024
// bytes a second. The division drops any remainder, so 64 MiB in 64-byte chunks is 1,048,576
// rounds and in 1 MiB chunks 64; a total smaller than one chunk still gets one round. chunk must
// not be zero.
template <typename F>
double megabytes_per_second(std::size_t chunk, std::size_t total, F&& hash_once) {
  const std::size_t rounds = total / chunk == 0 ? 1 : total / chunk;
  std::uint8_t sink = 0;
  const auto start = std::chrono::steady_clock::now();
  // Folding a byte of each digest into sink makes every call's result count, so the compiler can't
  // drop the hashing as dead code.
  for (std::size_t i = 0; i < rounds; ++i) sink = static_cast<std::uint8_t>(sink ^ hash_once());
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (sink == 0x5a) std::puts("");  // keeps the work observable
  // Counts the bytes really hashed, not total, so the rounding of rounds doesn't skew the speed.
  return static_cast<double>(rounds * chunk) / (1024.0 * 1024.0) / elapsed.count();
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t total_mb = 64;
  if (!bench_support::read_positive_arguments(argc, argv, {{total_mb, 4096}},
                                              "usage: bench_blake3 [total_megabytes_per_case]   (default 64)"))
    return 2;
  const std::size_t total = static_cast<std::size_t>(total_mb) * 1024 * 1024;
  std::printf("%10s %14s %14s %14s\n", "input", "BLAKE3 MB/s", "SHA-256 MB/s", "SHA-512 MB/s");
  for (std::size_t chunk :
       {std::size_t{64}, std::size_t{1024}, std::size_t{16 * 1024}, std::size_t{1024 * 1024}}) {
    std::vector<std::uint8_t> data(chunk);
    // The bytes run from 0 to 250 and start again, and as 251 is odd the pattern doesn't line up
    // with power-of-two block sizes.
    for (std::size_t i = 0; i < chunk; ++i) data[i] = static_cast<std::uint8_t>(i % 251);
    const std::span<const std::uint8_t> in(data);
    const double b3 = megabytes_per_second(chunk, total, [&] { return crypto::blake3(in)[0]; });
    const double s256 = megabytes_per_second(chunk, total, [&] { return crypto::sha256(in)[0]; });
    const double s512 = megabytes_per_second(chunk, total, [&] { return crypto::sha512(in)[0]; });
    std::printf("%10zu %14.1f %14.1f %14.1f\n", chunk, b3, s256, s512);
  }
  return 0;
}
