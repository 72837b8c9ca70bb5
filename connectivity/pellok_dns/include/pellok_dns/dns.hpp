// DNS messages in the wire format of RFC 1035: header, questions and the three
// record sections, with name compression when encoding and strict, bounded
// decoding of outside input.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/error.hpp"
#include "diagnostics/result.hpp"

namespace pellok_dns {

enum class DnsErrc {
  Truncated = 1,           // the message ends inside a field
  LabelTooLong,            // a label over 63 bytes
  NameTooLong,             // a name over 255 bytes in wire form
  EmptyLabel,              // an empty label inside a name
  BadPointer,              // a compression pointer that does not point back
  BadLabelType,            // a label type other than plain or pointer
  CharacterStringTooLong,  // a character-string over 255 bytes
  BadRdata,                // record data that does not match its type
  TrailingData,            // bytes after the last record
  TooManyRecords,          // more than 65535 entries in a section
};
const diagnostics::ErrorDomain& error_domain(DnsErrc) noexcept;

namespace rtype {
inline constexpr std::uint16_t A = 1;
inline constexpr std::uint16_t NS = 2;
inline constexpr std::uint16_t CNAME = 5;
inline constexpr std::uint16_t SOA = 6;
inline constexpr std::uint16_t PTR = 12;
inline constexpr std::uint16_t MX = 15;
inline constexpr std::uint16_t TXT = 16;
inline constexpr std::uint16_t AAAA = 28;
}  // namespace rtype
inline constexpr std::uint16_t kClassIn = 1;

// A domain name as its labels (raw bytes, case kept). The root name has no labels.
struct Name {
  std::vector<std::string> labels;

  // Splits at "." and skips empty labels.
  static Name from_text(std::string_view text);
  // The labels joined by "."; the root name is "".
  [[nodiscard]] std::string to_text() const;
  friend bool operator==(const Name&, const Name&) = default;
};

struct Question {
  Name name;
  std::uint16_t qtype = 0;
  std::uint16_t qclass = kClassIn;
  friend bool operator==(const Question&, const Question&) = default;
};

// One resource record. Record data is kept in wire form; names inside the data
// of NS, CNAME, PTR, MX and SOA records are stored uncompressed.
struct Record {
  Name name;
  std::uint16_t rtype = 0;
  std::uint16_t rclass = kClassIn;
  std::uint32_t ttl = 0;
  std::vector<std::uint8_t> rdata;

  // A TXT record (class IN) with the given character-strings; a string over
  // 255 bytes is refused with CharacterStringTooLong.
  static diagnostics::Result<Record> txt(Name name, std::uint32_t ttl,
                                         const std::vector<std::string>& strings);
  // The character-strings of TXT data; fails when the data is not a sequence of them.
  [[nodiscard]] diagnostics::Result<std::vector<std::string>> txt_strings() const;
  friend bool operator==(const Record&, const Record&) = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;
  friend bool operator==(const Message&, const Message&) = default;
};

// Wire form with name compression of question and owner names.
[[nodiscard]] diagnostics::Result<std::vector<std::uint8_t>> encode(const Message& message);
// Parses a whole message; trailing bytes are an error.
[[nodiscard]] diagnostics::Result<Message> decode(std::span<const std::uint8_t> wire);

}  // namespace pellok_dns
