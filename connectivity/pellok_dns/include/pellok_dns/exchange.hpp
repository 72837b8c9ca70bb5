// One DNS question and its answer, without I/O: the query a stub resolver sends (random id,
// recursion desired, EDNS0 with a 1232-byte payload) and the reading of what comes back:
// whether it answers this question at all (id, response bit, question), and if so which
// records answer it (following the CNAME chain inside the answer), for how long, or why not.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/result.hpp"
#include "pellok_dns/dns.hpp"

namespace pellok_dns {

// The largest UDP answer this resolver asks for (the DNS flag day value).
inline constexpr std::uint16_t kEdnsPayloadSize = 1232;

inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagTruncated = 0x0200;
inline constexpr std::uint16_t kFlagRecursionDesired = 0x0100;

enum class Rcode : std::uint8_t {
  NoError = 0,
  FormErr = 1,
  ServFail = 2,
  NxDomain = 3,
  NotImp = 4,
  Refused = 5,
};
// "SERVFAIL", "REFUSED", ... ("RCODE 9" for others).
[[nodiscard]] std::string rcode_name(std::uint8_t rcode);

// A query message for `name` (a final dot ignored; must encode as a DNS name, else the
// codec's error) of type `type`, class IN.
[[nodiscard]] diagnostics::Result<std::vector<std::uint8_t>> make_query(std::string_view name, std::uint16_t type,
                                                                        std::uint16_t id, bool edns = true);

// What a received message means for the question asked.
struct ExchangeOutcome {
  enum class Kind {
    NotOurs,     // not an answer to this query (other id, no response bit, other question): ignore it
    Malformed,   // our id, but the message cannot be read
    Truncated,   // our answer with the TC bit: ask again over TCP
    Answer,      // records of the wanted type (maybe none: the name has no such record)
    NxDomain,    // the name does not exist
    ServerError  // the server failed or refused (rcode)
  };
  Kind kind = Kind::NotOurs;
  // Answer: the record data of the wanted type along the CNAME chain, in answer order.
  std::vector<std::vector<std::uint8_t>> rdata;
  // Answer with records: the smallest TTL of the records used. Empty answer and NxDomain:
  // the negative-caching time of RFC 2308 (SOA TTL and MINIMUM, the smaller), none
  // without an SOA in the authority section.
  std::optional<std::uint32_t> ttl;
  std::uint8_t rcode = 0;
};

// Reads `wire` as the answer to the query of (`name`, `type`) with `id`. Names compare
// without regard to ASCII case.
[[nodiscard]] ExchangeOutcome read_answer(std::span<const std::uint8_t> wire, std::string_view name,
                                          std::uint16_t type, std::uint16_t id);

// Case-insensitive equality of two names given as labels.
[[nodiscard]] bool same_name(const Name& a, const Name& b) noexcept;

}  // namespace pellok_dns
