#include "pellok_dns/exchange.hpp"

#include <algorithm>

#include "pellok_dns/system_config.hpp"

namespace pellok_dns {
namespace {

constexpr std::uint16_t kTypeOpt = 41;
// A CNAME chain longer than this is a loop or an attack; the records at its end are not used.
constexpr int kMaxChain = 16;

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_label(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

// The target of CNAME record data (an uncompressed name, as the codec stores it).
std::optional<Name> cname_target(const std::vector<std::uint8_t>& rdata) {
  Name n;
  std::size_t at = 0;
  while (at < rdata.size()) {
    const std::size_t len = rdata[at];
    if (len == 0) return at + 1 == rdata.size() ? std::optional<Name>(std::move(n)) : std::nullopt;
    if (len > 63 || at + 1 + len > rdata.size()) return std::nullopt;
    n.labels.emplace_back(reinterpret_cast<const char*>(rdata.data() + at + 1), len);
    at += 1 + len;
  }
  return std::nullopt;
}

// RFC 2308: the negative answer lives for the smaller of the SOA record's TTL and its
// MINIMUM field (the last four bytes of its data).
std::optional<std::uint32_t> negative_ttl(const Message& m) {
  for (const auto& r : m.authorities) {
    if (r.rtype != rtype::SOA || r.rdata.size() < 22) continue;
    const auto* p = r.rdata.data() + r.rdata.size() - 4;
    const std::uint32_t minimum = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                  (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    return std::min(r.ttl, minimum);
  }
  return std::nullopt;
}

}  // namespace

bool same_name(const Name& a, const Name& b) noexcept {
  if (a.labels.size() != b.labels.size()) return false;
  for (std::size_t i = 0; i < a.labels.size(); ++i)
    if (!same_label(a.labels[i], b.labels[i])) return false;
  return true;
}

std::string rcode_name(std::uint8_t rcode) {
  switch (rcode) {
    case 0:
      return "NOERROR";
    case 1:
      return "FORMERR";
    case 2:
      return "SERVFAIL";
    case 3:
      return "NXDOMAIN";
    case 4:
      return "NOTIMP";
    case 5:
      return "REFUSED";
    default:
      return "RCODE " + std::to_string(rcode);
  }
}

diagnostics::Result<std::vector<std::uint8_t>> make_query(std::string_view name, std::uint16_t type,
                                                          std::uint16_t id, bool edns) {
  Message m;
  m.id = id;
  m.flags = kFlagRecursionDesired;
  m.questions.push_back(Question{Name::from_text(name), type, kClassIn});
  if (edns) {
    // OPT pseudo-record: root owner, class = the UDP payload size, TTL = extended rcode,
    // version 0 and flags (all zero).
    Record opt;
    opt.rtype = kTypeOpt;
    opt.rclass = kEdnsPayloadSize;
    m.additionals.push_back(std::move(opt));
  }
  return encode(m);
}

ExchangeOutcome read_answer(std::span<const std::uint8_t> wire, std::string_view name, std::uint16_t type,
                            std::uint16_t id) {
  ExchangeOutcome out;
  if (wire.size() < 12) return out;  // NotOurs: too short to carry our id
  const std::uint16_t got_id = static_cast<std::uint16_t>(wire[0] << 8 | wire[1]);
  const std::uint16_t flags = static_cast<std::uint16_t>(wire[2] << 8 | wire[3]);
  if (got_id != id || (flags & kFlagResponse) == 0) return out;
  out.rcode = static_cast<std::uint8_t>(flags & 0x000f);
  auto decoded = decode(wire);
  if (!decoded) {
    // A truncated answer may be cut anywhere; the TC bit alone says what to do.
    out.kind = (flags & kFlagTruncated) ? ExchangeOutcome::Kind::Truncated : ExchangeOutcome::Kind::Malformed;
    return out;
  }
  const Message& m = *decoded;
  const Name qname = Name::from_text(name);
  if (m.questions.size() != 1 || !same_name(m.questions[0].name, qname) || m.questions[0].qtype != type ||
      m.questions[0].qclass != kClassIn) {
    return out;  // NotOurs
  }
  if (flags & kFlagTruncated) {
    out.kind = ExchangeOutcome::Kind::Truncated;
    return out;
  }
  if (out.rcode == static_cast<std::uint8_t>(Rcode::NxDomain)) {
    out.kind = ExchangeOutcome::Kind::NxDomain;
    out.ttl = negative_ttl(m);
    return out;
  }
  if (out.rcode != static_cast<std::uint8_t>(Rcode::NoError)) {
    out.kind = ExchangeOutcome::Kind::ServerError;
    return out;
  }
  out.kind = ExchangeOutcome::Kind::Answer;
  // Follow the CNAME chain from the question's name; records of the wanted type count only
  // under a name of that chain.
  std::vector<Name> chain{qname};
  std::optional<std::uint32_t> ttl;
  auto use_ttl = [&ttl](std::uint32_t t) { ttl = ttl ? std::min(*ttl, t) : t; };
  for (int hop = 0; hop < kMaxChain; ++hop) {
    const Name& current = chain.back();
    const Record* next = nullptr;
    for (const auto& r : m.answers) {
      if (r.rtype == rtype::CNAME && r.rclass == kClassIn && same_name(r.name, current)) {
        next = &r;
        break;
      }
    }
    if (next == nullptr || type == rtype::CNAME) break;
    auto target = cname_target(next->rdata);
    if (!target) break;
    use_ttl(next->ttl);
    chain.push_back(std::move(*target));
  }
  for (const auto& r : m.answers) {
    if (r.rtype != type || r.rclass != kClassIn) continue;
    if (std::any_of(chain.begin(), chain.end(), [&](const Name& n) { return same_name(r.name, n); })) {
      out.rdata.push_back(r.rdata);
      use_ttl(r.ttl);
    }
  }
  out.ttl = out.rdata.empty() ? negative_ttl(m) : ttl;
  return out;
}

}  // namespace pellok_dns
