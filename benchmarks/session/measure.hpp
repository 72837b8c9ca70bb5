#pragma once
// What the measuring process does over one connection to the target service (target.cpp):
// a 64-byte ping-pong (also with each message in two parts), and bulk transfers each way. Every wait is bounded (30 s without progress
// ends a measurement as failed).

#include <cstdint>
#include <optional>

namespace bench_session {

struct Latency {
  double p50_us = 0;
  double p99_us = 0;
};

// A TCP connection to 127.0.0.1:`port` with TCP_NODELAY, or -1.
int connect_loopback(std::uint16_t port);

// Sends 'e' then `rounds` 64-byte messages, each after the echo of the one before (after
// `warmup` unmeasured ones). Closes `fd`.
std::optional<Latency> ping_pong(int fd, int warmup, int rounds);

// Sends 'm' then `rounds` 64-byte messages to a target that answers whole messages only, each
// in two 32-byte parts 1 ms apart (after `warmup` unmeasured ones): the wait for the answer after
// the second part. Closes `fd`.
std::optional<Latency> split_ping_pong(int fd, int warmup, int rounds);

// Sends 'u' and `bytes` bytes, ends its output and waits for the count; Gbit/s from the first
// byte to the answer. Closes `fd`.
std::optional<double> upload_gbits(int fd, std::uint64_t bytes);

// Sends 'd' and the count, reads until the end; Gbit/s from the request to the end. Closes `fd`.
std::optional<double> download_gbits(int fd, std::uint64_t bytes);

}  // namespace bench_session
