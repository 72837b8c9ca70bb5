// The DNS engine: a stub resolver over the configured and the system's name servers. One
// lookup asks for one record type of one name: "localhost" names and the hosts file answer
// addresses without a query; otherwise each candidate name of the search list is answered
// from the cache or by the servers, in the order the fallback mode gives them, over UDP
// (TCP after a truncated answer), TCP or HTTPS. Answers and negative answers are cached by
// their TTL. An engine is immutable once built: it reads the system's files when it is made,
// and a reset makes a new engine (same configuration and cache, the files read again).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/result.hpp"
#include "pellok_dns/answer_cache.hpp"
#include "pellok_dns/exchange.hpp"
#include "pellok_dns/resolver_config.hpp"
#include "pellok_dns/system_config.hpp"
#include "runtime/task.hpp"

namespace pellok_dns {

class DohExchanger;

// The engine's configuration, as construction leaves it.
struct EngineConfig {
  std::vector<NameServerConfig> nameservers;
  std::vector<NameServerConfig> fallback_nameservers;
  bool use_system_config = false;
  std::optional<FallbackMode> fallback_mode;
  std::filesystem::path resolv_conf_path = "/etc/resolv.conf";
  std::filesystem::path hosts_path = "/etc/hosts";
  // Asks DNS-over-HTTPS servers; none: they fail with MissingTlsConfig.
  std::shared_ptr<const DohExchanger> doh;

  // The configuration DnsResolver's construction makes from the caller's.
  static EngineConfig from(const DnsResolverConfig& config, std::shared_ptr<const DohExchanger> doh = nullptr);
};

// Answers of the upper bound below are cached for that long at most.
inline constexpr std::uint32_t kMaxCacheTtl = 86400;

class DnsEngine {
 public:
  DnsEngine(EngineConfig config, std::shared_ptr<AnswerCache> cache);

  // The record data of `type` for `name` (possibly none), or a DnsEngineErrc.
  runtime::Awaitable<diagnostics::Result<std::vector<std::vector<std::uint8_t>>>> lookup(std::string name,
                                                                                           std::uint16_t type) const;

  // The servers asked first: the configured ones, then the system's.
  [[nodiscard]] const std::vector<NameServerConfig>& primary_servers() const noexcept { return primary_; }
  // The fallback servers, asked as the fallback mode says (none without a mode).
  [[nodiscard]] const std::vector<NameServerConfig>& fallback_servers() const noexcept { return fallback_; }
  [[nodiscard]] const EngineConfig& config() const noexcept { return config_; }
  [[nodiscard]] const ResolvConf& system() const noexcept { return system_; }
  [[nodiscard]] const HostsFile& hosts() const noexcept { return hosts_; }
  [[nodiscard]] const std::shared_ptr<AnswerCache>& cache() const noexcept { return cache_; }
  // The names asked for `name`, in order (search list and ndots).
  [[nodiscard]] std::vector<std::string> candidates(const std::string& canonical, bool absolute) const;
  // DnsEngine { servers: [..], fallback: [..], mode: .., search: [..], cache: n/4096 }
  [[nodiscard]] std::string debug() const;

 private:
  runtime::Awaitable<diagnostics::Result<ExchangeOutcome>> ask(const std::string& name, std::uint16_t type) const;
  runtime::Awaitable<diagnostics::Result<ExchangeOutcome>> ask_one(const NameServerConfig& server,
                                                                   const std::string& name,
                                                                   std::uint16_t type) const;
  void remember(const std::string& name, std::uint16_t type, const ExchangeOutcome& outcome) const;

  EngineConfig config_;
  std::shared_ptr<AnswerCache> cache_;
  ResolvConf system_;
  HostsFile hosts_;
  std::vector<NameServerConfig> primary_;
  std::vector<NameServerConfig> fallback_;
};

// DNS over HTTPS, supplied to the engine by whoever has an HTTPS client.
class DohExchanger {
 public:
  virtual ~DohExchanger() = default;
  // Asks `server` (protocol Https) by RFC 8484 and reads the answer as read_answer does.
  virtual runtime::Awaitable<diagnostics::Result<ExchangeOutcome>> exchange(const NameServerConfig& server,
                                                                            std::string name, std::uint16_t type,
                                                                            runtime::Instant deadline) const = 0;
};

}  // namespace pellok_dns
