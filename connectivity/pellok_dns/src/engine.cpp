/*
 * Resolves a name and record type to raw record data. The constructor fixes the server lists, the
 * search settings and the hosts table; lookup then answers special names and hosts entries itself
 * and tries the remaining candidates in order, first in the cache, then through ask. ask walks the
 * servers in phases and attempts, and ask_one speaks the protocol of a single server. Definite
 * answers, positive or negative, go back through remember into the cache, which is held by shared
 * pointer and keyed by name and type, not by server.
 */
#include "pellok_dns/engine.hpp"

#include <algorithm>
#include <array>

#include "pellok_dns/engine_error.hpp"
#include "pellok_dns/wire_exchange.hpp"
#include "runtime/clock.hpp"

namespace pellok_dns {
namespace {

namespace asio = boost::asio;
using runtime::Awaitable;
using RdataList = std::vector<std::vector<std::uint8_t>>;

// Matches whole labels only. In "a.localhost" the character before the suffix, at index 11 - 9 - 1
// = 1, is a dot, so it matches; in "mylocalhost" it is 'y', so it does not.
bool is_localhost(const std::string& canonical) {
  constexpr std::string_view kLocal = "localhost";
  if (canonical == kLocal) return true;
  return canonical.size() > kLocal.size() && canonical.ends_with(kLocal) &&
         canonical[canonical.size() - kLocal.size() - 1] == '.';
}

// A name under the reserved top-level domain "invalid" exists nowhere: it is answered here,
// without asking any server.
bool is_invalid_domain(const std::string& canonical) {
  constexpr std::string_view kInvalid = "invalid";
  if (canonical == kInvalid) return true;
  return canonical.size() > kInvalid.size() && canonical.ends_with(kInvalid) &&
         canonical[canonical.size() - kInvalid.size() - 1] == '.';
}

// Gives locally known addresses the form of A and AAAA record data, one byte string per address,
// so callers of lookup handle them like answers from a server.
template <class Address>
RdataList address_rdata(const std::vector<Address>& addrs) {
  RdataList out;
  for (const auto& a : addrs) {
    const auto bytes = a.to_bytes();
    out.emplace_back(bytes.begin(), bytes.end());
  }
  return out;
}

}  // namespace

EngineConfig EngineConfig::from(const DnsResolverConfig& config, std::shared_ptr<const DohExchanger> doh) {
  EngineConfig out;
  out.nameservers = config.nameservers;
  out.use_system_config = config.use_system_config;
  out.resolv_conf_path = config.resolv_conf_path;
  out.hosts_path = config.hosts_path;
  out.doh = std::move(doh);
  if (config.fallback_mode) {
    out.fallback_mode = config.fallback_mode;
    // The defaults replace only a list that was not given; a list given as empty stays empty.
    out.fallback_nameservers = config.fallback_nameservers.value_or(default_fallback_nameservers());
  }
  return out;
}

DnsEngine::DnsEngine(EngineConfig config, std::shared_ptr<AnswerCache> cache)
    : config_(std::move(config)), cache_(std::move(cache)) {
  // This must run before primary_ is filled, since the system's servers are appended to the
  // configured ones below. Without the system configuration system_ keeps its initial values, and
  // its ndots, attempts and timeout still govern the lookups.
  if (config_.use_system_config) {
    system_ = ResolvConf::load(config_.resolv_conf_path);
    hosts_ = HostsFile::load(config_.hosts_path);
  }
  primary_ = config_.nameservers;
  for (const auto& a : system_.nameservers) primary_.push_back(NameServerConfig::udp(a));
  if (config_.fallback_mode) fallback_ = config_.fallback_nameservers;
}

// Lists the full names to try, in order and without repeats. With ndots 1 and the search suffix
// "corp.example", "host" has no dot and gives "host.corp.example", then "host"; "a.b" has one dot
// and gives "a.b", then "a.b.corp.example". An absolute name is tried only as it stands.
std::vector<std::string> DnsEngine::candidates(const std::string& canonical, bool absolute) const {
  std::vector<std::string> out;
  auto add = [&out](std::string n) {
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  };
  if (absolute) {
    add(canonical);
    return out;
  }
  const auto dots = static_cast<unsigned>(std::count(canonical.begin(), canonical.end(), '.'));
  if (dots >= system_.ndots) add(canonical);
  for (const auto& suffix : system_.search) add(canonical + "." + suffix);
  if (dots < system_.ndots) add(canonical);
  return out;
}

// An empty list as the result means that a name exists but has no record of this type; a name that
// does not exist gives the NxDomain error instead.
Awaitable<diagnostics::Result<RdataList>> DnsEngine::lookup(std::string name, std::uint16_t type) const {
  const bool absolute = !name.empty() && name.back() == '.';
  const std::string canonical = canonical_name(name);
  // The empty test must come first, because front() may not be called on an empty string.
  if (canonical.empty() || canonical.find("..") != std::string::npos || canonical.front() == '.')
    co_return diagnostics::Error(DnsEngineErrc::InvalidName);
  if (is_invalid_domain(canonical)) co_return diagnostics::Error(DnsEngineErrc::NxDomain);
  if (type == rtype::A || type == rtype::AAAA) {
    if (is_localhost(canonical)) {
      if (type == rtype::A) co_return address_rdata(std::vector{asio::ip::address_v4::loopback()});
      co_return address_rdata(std::vector{asio::ip::address_v6::loopback()});
    }
    // Hosts entries take precedence over cache and servers, but only for the address family they
    // hold: a name listed with just an IPv4 address still goes on to the servers for AAAA.
    if (type == rtype::A) {
      if (auto v4 = hosts_.v4(canonical); !v4.empty()) co_return address_rdata(v4);
    } else if (auto v6 = hosts_.v6(canonical); !v6.empty()) {
      co_return address_rdata(v6);
    }
  }
  // Set once some candidate turns out to exist without records of this type. The search still goes
  // on, but if nothing better follows the result is an empty list, not NxDomain.
  bool no_data = false;
  for (const auto& candidate : candidates(canonical, absolute)) {
    if (auto cached = cache_->get(candidate, type, runtime::current_clock().now())) {
      if (cached->kind == CachedAnswer::Kind::Records) co_return std::move(cached->rdata);
      no_data = no_data || cached->kind == CachedAnswer::Kind::NoData;
      continue;
    }
    auto outcome = co_await ask(candidate, type);
    // A failure ends the lookup at once. Moving on to the next candidate could return the records
    // of a different name just because the servers did not answer for this one.
    if (!outcome) co_return std::move(outcome).error();
    remember(candidate, type, *outcome);
    if (outcome->kind == ExchangeOutcome::Kind::Answer) {
      if (!outcome->rdata.empty()) co_return std::move(outcome->rdata);
      no_data = true;
    }
  }
  if (no_data) co_return RdataList{};
  co_return diagnostics::Error(DnsEngineErrc::NxDomain);
}

Awaitable<diagnostics::Result<ExchangeOutcome>> DnsEngine::ask(const std::string& name, std::uint16_t type) const {
  // The lists of servers asked one after the other; a later list only when every server of
  // the earlier ones failed.
  std::vector<std::vector<NameServerConfig>> phases;
  if (!config_.fallback_mode) {
    phases.push_back(primary_);
  } else {
    switch (*config_.fallback_mode) {
      case FallbackMode::Eager: {
        // One joined list puts the fallback servers into the same round as the primary ones, so
        // they are asked before any primary server gets its second attempt.
        auto all = primary_;
        all.insert(all.end(), fallback_.begin(), fallback_.end());
        phases.push_back(std::move(all));
        break;
      }
      case FallbackMode::IfSystemEmpty:
        // primary_ holds configured and system servers together, so the fallback list is used only
        // when there are neither.
        phases.push_back(primary_.empty() ? fallback_ : primary_);
        break;
      case FallbackMode::Deferred:
        phases.push_back(primary_);
        phases.push_back(fallback_);
        break;
    }
  }
  std::optional<diagnostics::Error> failure;
  for (const auto& servers : phases) {
    // An attempt is a full round over the list: servers A and B with two attempts are asked as A,
    // B, A, B. With no servers or zero attempts nothing is asked, and the result is NoNameservers.
    for (unsigned attempt = 0; attempt < system_.attempts && !servers.empty(); ++attempt) {
      for (const auto& server : servers) {
        auto r = co_await ask_one(server, name, type);
        // NXDOMAIN is as final as an answer, so no further server is asked for a second opinion.
        if (r && (r->kind == ExchangeOutcome::Kind::Answer || r->kind == ExchangeOutcome::Kind::NxDomain))
          co_return std::move(*r);
        diagnostics::Error e = r ? (r->kind == ExchangeOutcome::Kind::ServerError
                                        ? server_error(r->rcode)
                                        : diagnostics::Error(DnsEngineErrc::InvalidResponse))
                                 : std::move(r).error();
        // The name itself is at fault here, so asking other servers would not help.
        if (e.is(DnsEngineErrc::InvalidName)) co_return e;
        // Keeps the most telling failure, and the latest among equals: a timeout (0), a server
        // error (3) and another timeout (0) report the server error.
        if (!failure || failure_weight(e) >= failure_weight(*failure)) failure = std::move(e);
      }
    }
  }
  if (!failure) co_return diagnostics::Error(DnsEngineErrc::NoNameservers);
  co_return std::move(*failure);
}

Awaitable<diagnostics::Result<ExchangeOutcome>> DnsEngine::ask_one(const NameServerConfig& server,
                                                                   const std::string& name,
                                                                   std::uint16_t type) const {
  // Evaluated anew for each exchange, so the TCP retry after a truncated UDP answer gets a full
  // timeout of its own and one UDP server can take up to two timeouts.
  auto deadline = [this] { return runtime::current_clock().now() + system_.timeout; };
  switch (server.protocol) {
    case DnsProtocol::Udp: {
      auto r = co_await udp_exchange({server.address, server.port}, name, type, deadline());
      if (!r || r->kind != ExchangeOutcome::Kind::Truncated) co_return r;
      auto tcp = co_await tcp_exchange({server.address, server.port}, name, type, deadline());
      // A truncated answer over TCP cannot be completed anywhere.
      if (tcp && tcp->kind == ExchangeOutcome::Kind::Truncated)
        co_return diagnostics::Error(DnsEngineErrc::InvalidResponse);
      co_return tcp;
    }
    case DnsProtocol::Tcp: {
      auto r = co_await tcp_exchange({server.address, server.port}, name, type, deadline());
      if (r && r->kind == ExchangeOutcome::Kind::Truncated) co_return diagnostics::Error(DnsEngineErrc::InvalidResponse);
      co_return r;
    }
    case DnsProtocol::Https:
      if (!config_.doh) co_return diagnostics::Error(DnsEngineErrc::MissingTlsConfig);
      co_return co_await config_.doh->exchange(server, name, type, deadline());
  }
  co_return diagnostics::Error(DnsEngineErrc::InvalidResponse);
}

// Gets only Answer and NxDomain outcomes from lookup. Without a TTL, as for a negative answer with
// no usable SOA record, or with a TTL of zero, nothing is stored and the next lookup asks again.
void DnsEngine::remember(const std::string& name, std::uint16_t type, const ExchangeOutcome& outcome) const {
  if (!outcome.ttl || *outcome.ttl == 0) return;
  CachedAnswer answer;
  // NxDomain is tested first because its record list is empty too and would otherwise be stored as
  // NoData.
  if (outcome.kind == ExchangeOutcome::Kind::NxDomain) {
    answer.kind = CachedAnswer::Kind::NxDomain;
  } else if (outcome.rdata.empty()) {
    answer.kind = CachedAnswer::Kind::NoData;
  } else {
    answer.rdata = outcome.rdata;
  }
  const auto ttl = std::chrono::seconds(std::min(*outcome.ttl, kMaxCacheTtl));
  cache_->put(name, type, std::move(answer), runtime::current_clock().now() + ttl);
}

std::string DnsEngine::debug() const {
  auto list = [](const std::vector<NameServerConfig>& servers) {
    std::string out = "[";
    for (std::size_t i = 0; i < servers.size(); ++i) out += (i ? ", " : "") + servers[i].debug();
    return out + "]";
  };
  std::string mode = "None";
  if (config_.fallback_mode) {
    switch (*config_.fallback_mode) {
      case FallbackMode::Eager:
        mode = "Eager";
        break;
      case FallbackMode::IfSystemEmpty:
        mode = "IfSystemEmpty";
        break;
      case FallbackMode::Deferred:
        mode = "Deferred";
        break;
    }
  }
  std::string search = "[";
  for (std::size_t i = 0; i < system_.search.size(); ++i) search += (i ? ", " : "") + system_.search[i];
  search += "]";
  return "DnsEngine { servers: " + list(primary_) + ", fallback: " + list(fallback_) + ", mode: " + mode +
         ", search: " + search + ", cache: " + std::to_string(cache_->size()) + "/" +
         std::to_string(cache_->capacity()) + " }";
}

}  // namespace pellok_dns
