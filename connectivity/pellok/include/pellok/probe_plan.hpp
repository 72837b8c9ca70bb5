// The schedule of a report run's relay latency probes: three HTTPS probes per relay, 200, 300
// and 400 ms after the run starts, when HTTPS probes are enabled. Address discovery is not
// planned here (the net-report client runs it itself).
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "pellok/probe_report.hpp"
#include "pellok/report.hpp"
#include "pellok_relay/relay_map.hpp"

namespace pellok {

using pellok_relay::RelayConfig;
using pellok_relay::RelayMap;

struct Probe {
  std::chrono::milliseconds delay{0};       // from the start of the probe's task
  std::shared_ptr<const RelayConfig> relay;  // kept for the run, even if the map changes
};

struct ProbeSet {
  ProbeProto proto = ProbeProto::Https;
  std::vector<Probe> probes;
};

// Sets without repeats, ordered by kind, then by their probes (delay, then the relay: URL,
// address-discovery settings, token).
class ProbePlan {
 public:
  // The plan of this relay map (its relays in URL order) and these enabled kinds.
  static ProbePlan create(const RelayMap& relays, const ProbeKinds& kinds);

  [[nodiscard]] const std::vector<ProbeSet>& sets() const noexcept { return sets_; }
  [[nodiscard]] bool empty() const noexcept { return sets_.empty(); }
  [[nodiscard]] auto begin() const noexcept { return sets_.begin(); }
  [[nodiscard]] auto end() const noexcept { return sets_.end(); }

  // Adds a set unless an equal one is there, keeping the order.
  void insert(ProbeSet set);

 private:
  std::vector<ProbeSet> sets_;
};

// The order of sets in a plan; true when `a` comes before `b`.
[[nodiscard]] bool plan_order(const ProbeSet& a, const ProbeSet& b);

inline constexpr std::chrono::milliseconds kHttpsProbeDelays[] = {std::chrono::milliseconds(200),
                                                                   std::chrono::milliseconds(300),
                                                                   std::chrono::milliseconds(400)};

}  // namespace pellok
