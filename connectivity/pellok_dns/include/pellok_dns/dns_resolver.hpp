// The connectivity library's one shared DNS resolver. A DnsResolver is a cheap shared handle
// to the current resolver object (the interface below; DefaultResolver over the DNS engine)
// and a reset notice. Lookups on it are timed: each waits for its answer, the reset notice
// and its time limit, and starts again on the new resolver when the resolver is replaced
// (at most until twice its limit from the start, so a stream of resets cannot hold a lookup
// for ever). Staggered lookups run several attempts of one lookup started at spread-out
// moments; the first success wins.
//
// Threads: the handle may be copied and used from any thread and task; lookups run on the
// calling coroutine's executor and take no lock but the answer cache's. Cancelling a lookup
// (dropping its coroutine) stops its queries, timers and attempts.
#pragma once

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "diagnostics/result.hpp"
#include "pellok_dns/engine.hpp"
#include "pellok_dns/lookup_error.hpp"
#include "pellok_dns/resolver_config.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace pellok_dns {

using V4List = std::vector<boost::asio::ip::address_v4>;
using V6List = std::vector<boost::asio::ip::address_v6>;
using AddressList = std::vector<boost::asio::ip::address>;
// The TXT records of a name: each the list of its character-strings.
using TxtList = std::vector<std::vector<std::string>>;

// The resolver interface. Lookups fail with a DnsLookupError (lookup_error.hpp).
class Resolver {
 public:
  virtual ~Resolver() = default;
  [[nodiscard]] virtual std::string debug() const = 0;
  virtual runtime::Awaitable<diagnostics::Result<V4List>> lookup_ipv4(std::string host) const = 0;
  virtual runtime::Awaitable<diagnostics::Result<V6List>> lookup_ipv6(std::string host) const = 0;
  virtual runtime::Awaitable<diagnostics::Result<TxtList>> lookup_txt(std::string host) const = 0;
  virtual void clear_cache() const = 0;
  // A new resolver of the same configuration and cache (the system's files read again).
  [[nodiscard]] virtual std::shared_ptr<const Resolver> reset() const = 0;
};

// The resolver over one DNS engine.
class DefaultResolver final : public Resolver {
 public:
  explicit DefaultResolver(std::shared_ptr<const DnsEngine> engine) : engine_(std::move(engine)) {}

  [[nodiscard]] std::string debug() const override;  // DefaultResolver(DnsEngine { .. })
  runtime::Awaitable<diagnostics::Result<V4List>> lookup_ipv4(std::string host) const override;
  runtime::Awaitable<diagnostics::Result<V6List>> lookup_ipv6(std::string host) const override;
  runtime::Awaitable<diagnostics::Result<TxtList>> lookup_txt(std::string host) const override;
  void clear_cache() const override;
  [[nodiscard]] std::shared_ptr<const Resolver> reset() const override;

  [[nodiscard]] const std::shared_ptr<const DnsEngine>& engine() const noexcept { return engine_; }

 private:
  std::shared_ptr<const DnsEngine> engine_;
};

// The engine's failure as the library's lookup error: Timeout, NoResponse, NxDomain and
// InvalidResponse by kind, Resolve with the engine's failure as cause for the rest.
[[nodiscard]] diagnostics::Error to_lookup_error(diagnostics::Error engine_error);

// The stagger table of every staggered lookup, in milliseconds.
inline constexpr std::array<std::uint64_t, 6> kDnsStaggeringMs = {200, 300, 600, 1000, 2000, 3000};
// The time limit every user gives one lookup.
inline constexpr std::chrono::seconds kDnsTimeout{3};

class DnsResolver {
 public:
  // The resolver of this configuration (DnsResolver::new): a DefaultResolver over a new
  // engine and a new answer cache of 4096 entries. `doh` asks the DNS-over-HTTPS servers.
  static DnsResolver create(const DnsResolverConfig& config = {},
                            std::shared_ptr<const DohExchanger> doh = nullptr);
  // A handle over a resolver of one's own (tests, other engines).
  static DnsResolver with_resolver(std::shared_ptr<const Resolver> resolver);

  // Timed lookups of one family: the addresses in the resolver's order (maybe none), or a
  // DnsLookupError (Timeout when `limit` passes first).
  runtime::Awaitable<diagnostics::Result<V4List>> lookup_ipv4(std::string host, runtime::Duration limit) const;
  runtime::Awaitable<diagnostics::Result<V6List>> lookup_ipv6(std::string host, runtime::Duration limit) const;
  runtime::Awaitable<diagnostics::Result<TxtList>> lookup_txt(std::string host, runtime::Duration limit) const;
  // Both families at once, each with the full limit: IPv4 then IPv6 addresses; one family
  // failing is dropped; both failing is ResolveBoth.
  runtime::Awaitable<diagnostics::Result<AddressList>> lookup_ipv4_ipv6(std::string host,
                                                                        runtime::Duration limit) const;

  // Staggered: an attempt at once and one after each delay (spread by stagger_delay); the
  // first success wins, the others stop; all failed: StaggeredError in the order they failed.
  runtime::Awaitable<diagnostics::Result<V4List, StaggeredError>> lookup_ipv4_staggered(
      std::string host, runtime::Duration limit, std::span<const std::uint64_t> delays_ms) const;
  runtime::Awaitable<diagnostics::Result<V6List, StaggeredError>> lookup_ipv6_staggered(
      std::string host, runtime::Duration limit, std::span<const std::uint64_t> delays_ms) const;
  runtime::Awaitable<diagnostics::Result<AddressList, StaggeredError>> lookup_ipv4_ipv6_staggered(
      std::string host, runtime::Duration limit, std::span<const std::uint64_t> delays_ms) const;

  void clear_cache() const;
  // Replaces the resolver with its reset and wakes every lookup in progress, which starts
  // again on the new one.
  void reset() const;
  [[nodiscard]] std::shared_ptr<const Resolver> resolver() const;
  // How many resets happened.
  [[nodiscard]] std::uint64_t resets() const;
  // DnsResolver { inner: Inner { notify_reset: Notify { resets: n }, resolver: .. } }
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const DnsResolver& a, const DnsResolver& b) noexcept { return a.inner_ == b.inner_; }

 private:
  struct Inner {
    std::atomic<std::shared_ptr<const Resolver>> resolver;
    runtime::WatchSender<std::uint64_t> reset_tx;
    runtime::WatchReceiver<std::uint64_t> reset_rx;
  };
  explicit DnsResolver(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  template <class T, class Op>
  static runtime::Awaitable<diagnostics::Result<T>> timed(std::shared_ptr<Inner> inner, std::string host,
                                                          runtime::Duration limit, Op op);
  static runtime::Awaitable<diagnostics::Result<AddressList>> both(DnsResolver self, std::string host,
                                                                   runtime::Duration limit);
  template <class T, class Attempt>
  static runtime::Awaitable<diagnostics::Result<T, StaggeredError>> staggered(
      std::vector<std::uint64_t> delays_ms, Attempt attempt);

  std::shared_ptr<Inner> inner_;
};

}  // namespace pellok_dns
