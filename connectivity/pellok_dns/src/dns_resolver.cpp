/*
 * Looks up addresses and TXT records with a time limit, on top of a resolver that can be replaced
 * while lookups run. DnsResolver holds the current Resolver and a reset counter in a shared Inner;
 * each lookup runs against the current one and starts again when the counter moves.
 * DefaultResolver does the work through a DnsEngine, whose record data it converts to addresses or
 * strings and whose errors it maps to lookup errors. Dual-family and staggered lookups are built
 * from the single timed ones, so each part keeps its own limit.
 */
#include "pellok_dns/dns_resolver.hpp"

#include <boost/asio/this_coro.hpp>
#include <limits>

#include "crypto/random.hpp"
#include "pellok_dns/dns.hpp"
#include "pellok_dns/engine_error.hpp"
#include "pellok_dns/stagger.hpp"
#include "runtime/join_set.hpp"
#include "runtime/time.hpp"

namespace pellok_dns {
namespace {

namespace asio = boost::asio;
using runtime::Awaitable;
using RdataList = std::vector<std::vector<std::uint8_t>>;

// Record data whose size is not that of the address type, 4 or 16 bytes, is left out rather than
// failing the lookup.
template <class Address>
std::vector<Address> addresses(const RdataList& rdata) {
  std::vector<Address> out;
  typename Address::bytes_type bytes{};
  for (const auto& d : rdata) {
    if (d.size() != bytes.size()) continue;
    std::copy(d.begin(), d.end(), bytes.begin());
    out.emplace_back(bytes);
  }
  return out;
}

// Compares with the room left before adding, so a very long limit becomes the latest instant
// instead of overflowing.
runtime::Instant saturating_add(runtime::Instant t, runtime::Duration d) {
  if (d > runtime::Instant::max() - t) return runtime::Instant::max();
  return t + d;
}

// Completes when the resolver is replaced after what `rx` has seen.
Awaitable<void> replaced(runtime::WatchReceiver<std::uint64_t> rx) {
  // The watch lives as long as the resolver's handle the lookup holds: it cannot close while
  // the lookup waits.
  co_await rx.changed();
}

}  // namespace

// The four outcomes that callers can tell apart map one to one and drop the engine's error.
// Anything else becomes Resolve, with the engine's error kept as its source.
diagnostics::Error to_lookup_error(diagnostics::Error engine_error) {
  if (engine_error.is(DnsEngineErrc::Timeout)) return diagnostics::Error(DnsLookupErrc::Timeout);
  if (engine_error.is(DnsEngineErrc::NoResponse)) return diagnostics::Error(DnsLookupErrc::NoResponse);
  if (engine_error.is(DnsEngineErrc::NxDomain)) return diagnostics::Error(DnsLookupErrc::NxDomain);
  if (engine_error.is(DnsEngineErrc::InvalidResponse)) return diagnostics::Error(DnsLookupErrc::InvalidResponse);
  return diagnostics::Error(DnsLookupErrc::Resolve).with_source(std::move(engine_error));
}

std::string DefaultResolver::debug() const {
  return "DefaultResolver(" + engine_->debug() + ")";
}

Awaitable<diagnostics::Result<V4List>> DefaultResolver::lookup_ipv4(std::string host) const {
  // The copy in the coroutine's frame keeps the engine alive until the lookup ends, whatever
  // happens to this resolver meanwhile.
  auto engine = engine_;
  auto r = co_await engine->lookup(std::move(host), rtype::A);
  if (!r) co_return to_lookup_error(std::move(r).error());
  co_return addresses<asio::ip::address_v4>(*r);
}

Awaitable<diagnostics::Result<V6List>> DefaultResolver::lookup_ipv6(std::string host) const {
  auto engine = engine_;
  auto r = co_await engine->lookup(std::move(host), rtype::AAAA);
  if (!r) co_return to_lookup_error(std::move(r).error());
  co_return addresses<asio::ip::address_v6>(*r);
}

// Returns one list of strings per record, without joining them. The raw data is put into a
// temporary Record so that txt_strings can split it, and records that cannot be split are left
// out.
Awaitable<diagnostics::Result<TxtList>> DefaultResolver::lookup_txt(std::string host) const {
  auto engine = engine_;
  auto r = co_await engine->lookup(std::move(host), rtype::TXT);
  if (!r) co_return to_lookup_error(std::move(r).error());
  TxtList out;
  for (auto& rdata : *r) {
    Record rec;
    rec.rtype = rtype::TXT;
    rec.rdata = std::move(rdata);
    if (auto strings = rec.txt_strings()) out.push_back(std::move(*strings));
  }
  co_return out;
}

void DefaultResolver::clear_cache() const {
  engine_->cache()->clear();
}

// Makes a new engine from the same configuration and hands it the same cache, so cached answers
// outlive a reset; clear_cache is what drops them.
std::shared_ptr<const Resolver> DefaultResolver::reset() const {
  return std::make_shared<DefaultResolver>(std::make_shared<const DnsEngine>(engine_->config(), engine_->cache()));
}

DnsResolver DnsResolver::create(const DnsResolverConfig& config, std::shared_ptr<const DohExchanger> doh) {
  // Eight random bytes become the 64-bit seed of the cache's key hash, so the hash values differ
  // from one resolver to the next.
  const auto seed = crypto::random_array<8>();
  std::uint64_t s = 0;
  for (auto b : seed) s = (s << 8) | b;
  auto cache = std::make_shared<AnswerCache>(AnswerCache::kDefaultCapacity, s);
  auto engine = std::make_shared<const DnsEngine>(EngineConfig::from(config, std::move(doh)), std::move(cache));
  return with_resolver(std::make_shared<DefaultResolver>(std::move(engine)));
}

DnsResolver DnsResolver::with_resolver(std::shared_ptr<const Resolver> resolver) {
  auto inner = std::make_shared<Inner>();
  inner->resolver.store(std::move(resolver));
  // The counter starts at 0 and its value is the number of resets so far.
  auto [tx, rx] = runtime::watch<std::uint64_t>(0);
  inner->reset_tx = std::move(tx);
  inner->reset_rx = std::move(rx);
  return DnsResolver(std::move(inner));
}

template <class T, class Op>
Awaitable<diagnostics::Result<T>> DnsResolver::timed(std::shared_ptr<Inner> inner, std::string host,
                                                     runtime::Duration limit, Op op) {
  auto& clock = runtime::current_clock();
  const auto start = clock.now();
  // Replacements restart the lookup with a fresh limit, but never beyond twice the limit.
  const auto cap = saturating_add(start, limit > runtime::Duration::max() / 2 ? runtime::Duration::max() : 2 * limit);
  for (;;) {
    auto seen = inner->reset_rx;
    // Marks the current count as seen before the resolver is loaded, while reset stores the
    // resolver before it raises the count. A reset in between is thus either already in the loaded
    // resolver or wakes replaced; loading first could miss it.
    seen.get_and_update();
    const std::shared_ptr<const Resolver> resolver = inner->resolver.load();
    // With a limit of 5 s, a reset at 3 s moves the deadline to 8 s, and another at 7 s moves it
    // to 10 s, not 12 s, because of the cap.
    const auto deadline = std::min(saturating_add(clock.now(), limit), cap);
    // The local shared pointer keeps the resolver alive while its lookup runs, even after a reset
    // has put another in its place.
    auto r = co_await runtime::select_biased(op(*resolver, host), replaced(std::move(seen)),
                                             runtime::sleep_until(deadline, clock));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    // Index 1 means the resolver was replaced: go round again with the new one unless the cap has
    // been reached.
    if (r.index() == 2 || clock.now() >= cap) co_return diagnostics::Error(DnsLookupErrc::Timeout);
  }
}

Awaitable<diagnostics::Result<V4List>> DnsResolver::lookup_ipv4(std::string host, runtime::Duration limit) const {
  // The returned coroutine owns the shared state and the host, so it does not refer to this object
  // while it waits.
  return timed<V4List>(inner_, std::move(host), limit,
                       [](const Resolver& r, const std::string& h) { return r.lookup_ipv4(h); });
}

Awaitable<diagnostics::Result<V6List>> DnsResolver::lookup_ipv6(std::string host, runtime::Duration limit) const {
  return timed<V6List>(inner_, std::move(host), limit,
                       [](const Resolver& r, const std::string& h) { return r.lookup_ipv6(h); });
}

Awaitable<diagnostics::Result<TxtList>> DnsResolver::lookup_txt(std::string host, runtime::Duration limit) const {
  return timed<TxtList>(inner_, std::move(host), limit,
                        [](const Resolver& r, const std::string& h) { return r.lookup_txt(h); });
}

Awaitable<diagnostics::Result<AddressList>> DnsResolver::lookup_ipv4_ipv6(std::string host,
                                                                          runtime::Duration limit) const {
  // Passes a copy of this object, since the caller's may be gone before the lookup ends.
  return both(*this, std::move(host), limit);
}

Awaitable<diagnostics::Result<AddressList>> DnsResolver::both(DnsResolver self, std::string host,
                                                              runtime::Duration limit) {
  // IPv6 runs as its own task while IPv4 runs in this coroutine, so the wait is that of the slower
  // one, not the sum of both.
  auto v6_task = runtime::spawn(co_await asio::this_coro::executor, self.lookup_ipv6(host, limit));
  auto v4 = co_await self.lookup_ipv4(std::move(host), limit);
  auto v6 = co_await v6_task.join();
  // One family is enough: its addresses are returned and the other's error is dropped. Only when
  // both fail are the two errors combined.
  if (!v4 && !v6) co_return resolve_both(v4.error(), v6.error());
  // IPv4 addresses come first, whichever lookup finished first. The list is empty when the lookups
  // that succeeded found no addresses.
  AddressList out;
  if (v4)
    for (const auto& a : *v4) out.emplace_back(a);
  if (v6)
    for (const auto& a : *v6) out.emplace_back(a);
  co_return out;
}

template <class T, class Attempt>
Awaitable<diagnostics::Result<T, StaggeredError>> DnsResolver::staggered(std::vector<std::uint64_t> delays_ms,
                                                                         Attempt attempt) {
  const auto ex = co_await asio::this_coro::executor;
  runtime::JoinSet<diagnostics::Result<T>> attempts;
  // Every delay runs from now; each attempt's own limit starts when its lookup starts.
  auto run = [](runtime::Duration delay, Attempt a) -> Awaitable<diagnostics::Result<T>> {
    if (delay > runtime::Duration::zero()) co_await runtime::sleep(delay);
    co_return co_await a();
  };
  // One attempt starts without delay and one more is added per entry, so two delays make three
  // attempts. A failure does not bring the next one forward.
  attempts.spawn(ex, run(runtime::Duration::zero(), attempt));
  for (const auto d : delays_ms) attempts.spawn(ex, run(stagger_delay(d), attempt));
  std::vector<diagnostics::Error> errors;
  while (auto done = co_await attempts.join_next()) {
    auto r = std::move(*done).get();  // an attempt never throws but for its cancellation
    if (r) co_return std::move(*r);   // dropping the set stops the others
    // Errors are collected in the order the attempts finish, which may differ from the order they
    // started.
    errors.push_back(std::move(r).error());
  }
  co_return StaggeredError(std::move(errors));
}

Awaitable<diagnostics::Result<V4List, StaggeredError>> DnsResolver::lookup_ipv4_staggered(
    std::string host, runtime::Duration limit, std::span<const std::uint64_t> delays_ms) const {
  // The delays are copied into a vector because the span may end before the coroutine does. The
  // attempt holds its own copies of the resolver and host, as it is called once per attempt.
  return staggered<V4List>({delays_ms.begin(), delays_ms.end()},
                           [self = *this, host = std::move(host), limit] { return self.lookup_ipv4(host, limit); });
}

Awaitable<diagnostics::Result<V6List, StaggeredError>> DnsResolver::lookup_ipv6_staggered(
    std::string host, runtime::Duration limit, std::span<const std::uint64_t> delays_ms) const {
  return staggered<V6List>({delays_ms.begin(), delays_ms.end()},
                           [self = *this, host = std::move(host), limit] { return self.lookup_ipv6(host, limit); });
}

Awaitable<diagnostics::Result<AddressList, StaggeredError>> DnsResolver::lookup_ipv4_ipv6_staggered(
    std::string host, runtime::Duration limit, std::span<const std::uint64_t> delays_ms) const {
  return staggered<AddressList>({delays_ms.begin(), delays_ms.end()}, [self = *this, host = std::move(host), limit] {
    return self.lookup_ipv4_ipv6(host, limit);
  });
}

// Acts on the current resolver and leaves the reset counter alone, so running lookups are not
// restarted.
void DnsResolver::clear_cache() const {
  inner_->resolver.load()->clear_cache();
}

void DnsResolver::reset() const {
  // The new resolver must be in place before the counter moves: a lookup woken by the counter
  // loads the resolver at once and would otherwise run on the old one.
  inner_->resolver.store(inner_->resolver.load()->reset());
  inner_->reset_tx.modify([](std::uint64_t& n) { ++n; });
}

std::shared_ptr<const Resolver> DnsResolver::resolver() const {
  return inner_->resolver.load();
}

std::uint64_t DnsResolver::resets() const {
  return inner_->reset_tx.get();
}

std::string DnsResolver::debug() const {
  return "DnsResolver { inner: Inner { notify_reset: Notify { resets: " + std::to_string(resets()) +
         " }, resolver: " + resolver()->debug() + " } }";
}

}  // namespace pellok_dns
