#pragma once
// Pieces of bench_quic_flood: the server process it attacks, the attackers, and the figures the
// server reports over its control socket.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "quic/socket.hpp"

namespace flood {

inline constexpr const char* kAlpn = "kestrune/ambrel/session/0";

// How the server's owner treats attempts: all at once, or one now and then.
enum class Owner { Eager, Slow };

// What the server process reports. Memory in KiB of resident set.
struct ServerReport {
  long rss_kib = 0;
  long peak_rss_kib = 0;      // since the process started
  long baseline_kib = 0;      // at the last mark
  std::size_t half_open = 0;  // handshakes in progress now
  std::size_t half_open_peak = 0;  // since the last mark
  long rss_at_half_open_peak_kib = 0;
  std::size_t connections = 0;
  std::uint64_t retries = 0, refused = 0, undecryptable = 0, resets = 0, dropped = 0, expired = 0;
};

// Runs the server (the process's whole life): binds 127.0.0.1, writes its port to `control`,
// then answers commands on it until told to quit or the socket closes.
int serve(int control, Owner owner);

// Runs `bench_quic_flood --narrow-path <mode>` in a network namespace of its own whose loopback
// carries 1,500-byte packets, and waits for it. False (with a line saying so) where no namespace
// can be made, or when the run failed.
bool run_on_narrow_path(const char* mode);

// The parent's handle on a server process.
class Server {
 public:
  explicit Server(Owner owner);
  ~Server();  // asks it to quit, then kills it if it does not
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  quic::Address address() const { return address_; }
  // Returns memory to the system and takes the resident set now as the baseline.
  void mark();
  ServerReport report();

 private:
  std::string ask(const std::string& command);
  int pid_ = -1;
  int control_ = -1;
  quic::Address address_;
};

// Attackers: each runs on the calling thread until `seconds` passed or `stop` is set, at
// `per_second` on average, and returns how many datagrams it sent.
// Real first flights (taken in order from `flights`), each from a new port.
std::uint64_t send_first_flights(const quic::Address& to, const std::vector<std::vector<std::uint8_t>>& flights,
                                 double per_second, double seconds, const std::atomic<bool>& stop);
// First Initials whose payload is random bytes, from one socket.
std::uint64_t send_forged_initials(const quic::Address& to, double per_second, double seconds,
                                   const std::atomic<bool>& stop);
// Random short-header datagrams of 40 to 120 bytes for no connection, from one socket.
std::uint64_t send_junk(const quic::Address& to, double per_second, double seconds, const std::atomic<bool>& stop);

using Clock = std::chrono::steady_clock;
inline double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace flood
