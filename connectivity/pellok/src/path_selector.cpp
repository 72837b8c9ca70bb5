/*
 * Chooses the path to send on from the measured candidates. Each candidate's transport kind looks
 * up a bias, which gives a class and an amount added to the round-trip time; the two form a Rank,
 * and select() takes the best. The current path is left only for a better class or a clear gain in
 * time, so that similar paths do not make the choice flip back and forth. The rest renders kinds
 * and biases as text, with its own conversion for 128-bit numbers.
 */
#include "pellok/path_selector.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace pellok {

namespace {
__extension__ typedef unsigned __int128 UNanos128;
}  // namespace

TransportKind TransportKind::of(const TransportAddr& addr) {
  if (const auto* ip = addr.ip()) return ip->is_v4() ? ip_v4() : ip_v6();
  if (addr.relay()) return relay();
  return custom(addr.custom()->id());
}

std::string TransportKind::to_string() const {
  switch (tag_) {
    case Tag::IpV4:
      return "IpV4";
    case Tag::IpV6:
      return "IpV6";
    case Tag::Relay:
      return "Relay";
    case Tag::Custom:
      return "Custom(" + std::to_string(id_) + ")";
  }
  // Reached only when the tag holds none of the listed values; without it the function could end
  // without a return.
  return "Custom(" + std::to_string(id_) + ")";
}

std::size_t TransportKindHash::operator()(const TransportKind& k) const noexcept {
  return std::hash<std::uint64_t>{}(k.custom_id()) * 5 + static_cast<std::size_t>(k.tag());
}

std::string_view to_string(TransportType type) {
  return type == TransportType::Primary ? "Primary" : "Backup";
}

std::string to_decimal(Nanos128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  // Work on the magnitude as unsigned so the smallest value has one too.
  UNanos128 m = negative ? static_cast<UNanos128>(0) - static_cast<UNanos128>(v) : static_cast<UNanos128>(v);
  std::string digits;
  while (m != 0) {
    // Digits come out last one first, so -120 is collected as 0, 2, 1 and the sign, then reversed.
    digits.push_back(static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  }
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::string TransportBias::debug() const {
  std::string out = "TransportBias { transport_type: ";
  out += to_string(transport_type);
  out += ", rtt_bias: ";
  out += to_decimal(rtt_bias);
  out += " }";
  return out;
}

Nanos128 biased_rtt(std::chrono::nanoseconds rtt, Nanos128 bias) noexcept {
  constexpr Nanos128 kMax = std::numeric_limits<Nanos128>::max();
  const Nanos128 base = rtt.count();
  // The test subtracts instead of adding, because the sum itself could overflow. Only a positive
  // bias can push the result past the maximum.
  if (bias > 0 && base > kMax - bias) return kMax;
  return base + bias;
}

std::optional<TransportBias> BiasedRttPathSelector::set_bias(TransportKind kind, TransportBias bias) {
  // try_emplace leaves an existing entry alone, so the old bias is still there to be returned
  // below.
  auto [it, inserted] = biases_.try_emplace(kind, bias);
  if (inserted) return std::nullopt;
  return std::exchange(it->second, bias);
}

TransportBias BiasedRttPathSelector::bias(const TransportKind& kind) const {
  const auto it = biases_.find(kind);
  // A kind without an entry gets the default bias.
  return it == biases_.end() ? TransportBias{} : it->second;
}

std::string BiasedRttPathSelector::debug() const {
  std::vector<std::pair<TransportKind, TransportBias>> sorted(biases_.begin(), biases_.end());
  // Sorting keeps the text the same for equal biases, whatever order the container yields.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "BiasedRttPathSelector { biases: {";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i != 0) out += ", ";
    out += sorted[i].first.to_string();
    out += ": ";
    out += sorted[i].second.debug();
  }
  out += "} }";
  return out;
}

namespace {

struct Rank {
  TransportType type;
  Nanos128 rtt;
  // Strictly better: a lower class, or the same class and a lower biased RTT.
  [[nodiscard]] bool better_than(const Rank& o) const noexcept {
    if (type != o.type) return type < o.type;
    return rtt < o.rtt;
  }
};

}  // namespace

// Returns the address to switch to. An empty result means stay as you are, either because the
// current path is good enough or because no candidate has been measured.
std::optional<TransportAddr> BiasedRttPathSelector::select(std::span<const PathCandidate> candidates,
                                                           const std::optional<TransportAddr>& current) const {
  const PathCandidate* best = nullptr;
  Rank best_rank{};
  std::optional<Rank> current_rank;
  for (const auto& c : candidates) {
    if (!c.rtt) continue;
    const auto b = bias(TransportKind::of(c.addr));
    const Rank rank{b.transport_type, biased_rtt(*c.rtt, b.rtt_bias)};
    // Of equally ranked candidates the first one wins.
    if (best == nullptr || rank.better_than(best_rank)) {
      best = &c;
      best_rank = rank;
    }
    // Several candidates can share the current address; the best of them stands for it.
    if (current && c.addr == *current && (!current_rank || rank.better_than(*current_rank))) current_rank = rank;
  }
  if (best == nullptr) return std::nullopt;
  // The current path is missing or has no measurement, so there is nothing to weigh the best one
  // against.
  if (!current_rank) return best->addr;
  // The best is never of a worse class than the current path, so a difference means a better
  // class, and that wins even with a longer round trip.
  if (best_rank.type != current_rank->type) return best->addr;
  if (best->addr == *current) return std::nullopt;
  // best + 5 ms, saturating like the biased RTTs themselves.
  constexpr Nanos128 kMax = std::numeric_limits<Nanos128>::max();
  const Nanos128 threshold = best_rank.rtt > kMax - kSwitchMargin ? kMax : best_rank.rtt + kSwitchMargin;
  // With the best at 20 ms, a current path at 24 ms stays and one at 25 ms is left.
  if (current_rank->rtt >= threshold) return best->addr;
  return std::nullopt;
}

}  // namespace pellok
