#pragma once
// The engine's C interface as the benchmark calls it: argument buffers, and asynchronous exports
// polled until ready, then completed and freed. Every wait is bounded.

#include <cstdint>
#include <chrono>
#include <string>
#include <vector>

#include "ambrel_core/ffi.h"

namespace bench_session {

using Bytes = std::vector<std::uint8_t>;

// A new engine buffer holding `bytes`; `counted` puts the 32-bit big-endian count first. Throws
// std::runtime_error when the engine refuses to make one.
EngineBuffer buffer_of(const Bytes& bytes);
EngineBuffer counted_buffer(const Bytes& bytes);
EngineBuffer text_buffer(const std::string& text);
// The bytes of a buffer the engine returned, which is handed back.
Bytes take(EngineBuffer buffer);

// What a future reported: code 0 with a value, 1 or 2 with the status buffer's bytes, or -1
// when it was not ready within the limit (then it is freed unfinished).
struct Outcome {
  int code = -1;
  Bytes error;
  Bytes bytes;           // buffer results
  std::uint64_t u64 = 0; // handles
  std::int32_t i32 = 0;  // descriptors
  std::int8_t i8 = 0;    // booleans
  [[nodiscard]] bool ok() const { return code == 0; }
  [[nodiscard]] std::string what() const;
};

Outcome await_void(std::uint64_t future, std::chrono::milliseconds limit);
Outcome await_u64(std::uint64_t future, std::chrono::milliseconds limit);
Outcome await_i32(std::uint64_t future, std::chrono::milliseconds limit);
Outcome await_buffer(std::uint64_t future, std::chrono::milliseconds limit);
Outcome await_i8(std::uint64_t future, std::chrono::milliseconds limit);

// Starts polling a future whose result comes much later (a host's serve) without waiting.
void start_polling_void(std::uint64_t future);

std::uint64_t clone_client(std::uint64_t client);
std::uint64_t clone_host(std::uint64_t host);
// The Ed25519 public key of a 32-byte seed; throws std::runtime_error when there is none.
Bytes public_key(const Bytes& secret);

std::string hex(const Bytes& bytes);
Bytes unhex(const std::string& text);

}  // namespace bench_session
