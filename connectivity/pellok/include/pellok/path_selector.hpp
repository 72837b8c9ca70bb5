// Which path should carry a remote's traffic. Paths rank first by the class of their transport
// (primary before backup), then by measured round-trip time plus a bias per transport kind; the
// current path stays unless another is clearly better (another class, or at least 5 ms faster
// after biasing).
//
// A protocol core: no clock, no I/O. The selector is configured once while the endpoint is built
// and shared read-only by every remote-state actor afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "pellok/transport_addr.hpp"

namespace pellok {

// Signed 128-bit nanoseconds: an RTT plus a bias never wraps.
__extension__ typedef __int128 Nanos128;

// The key of the bias table.
class TransportKind {
 public:
  enum class Tag : std::uint8_t { IpV4 = 0, IpV6 = 1, Relay = 2, Custom = 3 };

  static TransportKind ip_v4() { return TransportKind(Tag::IpV4, 0); }
  static TransportKind ip_v6() { return TransportKind(Tag::IpV6, 0); }
  static TransportKind relay() { return TransportKind(Tag::Relay, 0); }
  static TransportKind custom(std::uint64_t id) { return TransportKind(Tag::Custom, id); }
  // The kind of a path to `addr`: by address family, relay, or the custom transport's id.
  static TransportKind of(const TransportAddr& addr);

  [[nodiscard]] Tag tag() const noexcept { return tag_; }
  [[nodiscard]] std::uint64_t custom_id() const noexcept { return id_; }
  // IpV4, IpV6, Relay, Custom(7)
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const TransportKind&, const TransportKind&) = default;
  friend auto operator<=>(const TransportKind&, const TransportKind&) = default;

 private:
  TransportKind(Tag tag, std::uint64_t id) : tag_(tag), id_(id) {}
  Tag tag_;
  std::uint64_t id_;  // Custom only; 0 otherwise
};

struct TransportKindHash {
  std::size_t operator()(const TransportKind& k) const noexcept;
};

// Lower is preferred.
enum class TransportType : std::uint8_t { Primary = 0, Backup = 1 };
std::string_view to_string(TransportType type);

struct TransportBias {
  TransportType transport_type = TransportType::Primary;
  Nanos128 rtt_bias = 0;  // added to the measured RTT; negative favours the transport
  // TransportBias { transport_type: Primary, rtt_bias: -3000000 }
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const TransportBias&, const TransportBias&) = default;
};

// One open path of a remote, as selection sees it: its address and, when its connection has
// statistics for it, the smoothed RTT.
struct PathCandidate {
  TransportAddr addr;
  std::optional<std::chrono::nanoseconds> rtt;
};

class PathSelector {
 public:
  virtual ~PathSelector() = default;
  [[nodiscard]] virtual std::string debug() const = 0;
  // The address to switch to, or none: the current path stays, or nothing is usable.
  // `candidates` come in the order the remote's state yields them.
  [[nodiscard]] virtual std::optional<TransportAddr> select(std::span<const PathCandidate> candidates,
                                                            const std::optional<TransportAddr>& current) const = 0;
};

class BiasedRttPathSelector final : public PathSelector {
 public:
  // How much better (biased) a path must be to replace a current path of the same class.
  static constexpr Nanos128 kSwitchMargin = 5'000'000;

  // Stores the bias of `kind`; returns the one it replaced. Only while configuring.
  std::optional<TransportBias> set_bias(TransportKind kind, TransportBias bias);
  // The kind's bias; Primary with 0 when the table has none.
  [[nodiscard]] TransportBias bias(const TransportKind& kind) const;

  // BiasedRttPathSelector { biases: {IpV6: TransportBias { .. }, ..} } (kinds in order)
  [[nodiscard]] std::string debug() const override;
  [[nodiscard]] std::optional<TransportAddr> select(std::span<const PathCandidate> candidates,
                                                    const std::optional<TransportAddr>& current) const override;

 private:
  std::unordered_map<TransportKind, TransportBias, TransportKindHash> biases_;
};

// rtt + bias in signed 128 bits; the largest value on overflow (a negative bias cannot reach the
// smallest, RTTs are never negative).
Nanos128 biased_rtt(std::chrono::nanoseconds rtt, Nanos128 bias) noexcept;
// Decimal text of a signed 128-bit value.
std::string to_decimal(Nanos128 v);

}  // namespace pellok
