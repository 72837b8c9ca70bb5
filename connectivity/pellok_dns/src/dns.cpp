/*
 * Turns DNS messages into wire bytes and back. Encoding writes the header counts, the questions
 * and the three record sections through one Writer, which remembers where name suffixes stand so
 * that later names can point to them. Decoding walks the same order with one Reader, following
 * names by offset through the whole message. Names inside known record data are expanded on
 * reading, so a Record does not depend on the message it came from, and encoding writes that data
 * back unchanged. The first error ends either direction without a partial result.
 */
#include "pellok_dns/dns.hpp"

#include <cstring>
#include <map>

#include "encoding/binary.hpp"

namespace pellok_dns {
namespace {

// Counts wire bytes: each label with its length byte, plus the closing zero.
constexpr std::size_t kMaxName = 255;
constexpr std::size_t kMaxLabel = 63;
// The 65th pointer within one name is refused.
constexpr int kMaxPointerHops = 64;

// Appends bytes without vector::insert: docs/compiler-notes.md, "-Warray-bounds on vector::insert".
void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  const std::size_t at = out.size();
  out.resize(at + bytes.size());
  std::memcpy(out.data() + at, bytes.data(), bytes.size());
}

// The kit's writer, with DNS name compression on top.
class Writer {
 public:
  // Writes a name, pointing at an earlier copy of its longest known suffix.
  diagnostics::Result<void> name(const Name& n) {
    // Starts at 1 for the closing zero, so "a.bc" counts 1 + 2 + 3 = 6. The whole name is checked
    // before anything is written, so a refused name leaves no bytes or suffixes behind.
    std::size_t wire = 1;
    for (const auto& l : n.labels) {
      if (l.empty()) return diagnostics::Error(DnsErrc::EmptyLabel);
      if (l.size() > kMaxLabel) return diagnostics::Error(DnsErrc::LabelTooLong);
      wire += 1 + l.size();
    }
    if (wire > kMaxName) return diagnostics::Error(DnsErrc::NameTooLong);
    for (std::size_t i = 0; i < n.labels.size(); ++i) {
      // Tries the longest suffix first, then one label less each time. If "a.example" was written
      // at offset 12, "example" is known at 14, and "b.example" becomes the label "b" followed by
      // the pointer 0xc00e.
      const std::vector<std::string> suffix(n.labels.begin() + static_cast<std::ptrdiff_t>(i),
                                            n.labels.end());
      if (const auto it = suffixes_.find(suffix); it != suffixes_.end()) {
        out.write_u16(static_cast<std::uint16_t>(0xc000 | it->second));
        return {};
      }
      // A pointer has 14 bits for its offset, so suffixes from 0x4000 on are written but not
      // remembered.
      if (out.size() < 0x4000) suffixes_.emplace(suffix, out.size());
      out.write_u8(static_cast<std::uint8_t>(n.labels[i].size()));
      out.write_bytes(std::span(reinterpret_cast<const std::uint8_t*>(n.labels[i].data()), n.labels[i].size()));
    }
    out.write_u8(0);
    return {};
  }

  // Pointers count from the start of this buffer, so the message header must be the first thing
  // written to it.
  encoding::Writer out;

 private:
  // Label lists and the offset where each was first written. Labels are compared exactly, so names
  // differing in case do not share a suffix.
  std::map<std::vector<std::string>, std::size_t> suffixes_;
};

// The kit's reader for the fields of a message in order. Names may point back anywhere in the
// message, so they are read from the whole message, each step with a reader of its own.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> message) : message_(message), in_(message) {}

  bool u16(std::uint16_t& v) { return take(in_.read_u16(), v); }
  bool u32(std::uint32_t& v) { return take(in_.read_u32(), v); }

  // Reads a possibly compressed name starting at the current position.
  diagnostics::Result<Name> name() {
    std::size_t cursor = in_.position();
    auto n = name_at(cursor, true);
    // Moves by the bytes the name takes in place, not by its expanded length. After an error the
    // position stays where it was.
    if (n) (void)in_.skip(cursor - in_.position());
    return n;
  }

  // Reads the name at `cursor` and, when `advance`, moves `cursor` past its last byte in place
  // (a pointer ends it). Pointers must point strictly backwards, so every name ends.
  diagnostics::Result<Name> name_at(std::size_t& cursor, bool advance) const {
    // The labels are gathered from the place at cursor and from each place a pointer leads to,
    // while wire adds up the expanded length across all of them.
    Name n;
    std::size_t at = cursor;
    std::size_t wire = 1;
    bool jumped = false;
    std::size_t lowest = at;  // a pointer must go below every place read so far
    for (int hops = 0;;) {
      // An offset past the end gives an empty reader, so the read below fails as Truncated.
      encoding::Reader label(at <= message_.size() ? message_.subspan(at) : std::span<const std::uint8_t>());
      const auto len = label.read_u8();
      if (!len) return diagnostics::Error(DnsErrc::Truncated);
      if ((*len & 0xc0) == 0xc0) {
        const auto low = label.read_u8();
        if (!low) return diagnostics::Error(DnsErrc::Truncated);
        // The low six bits of the first byte and all of the second form the offset: 0xc0 0x0e
        // gives 14.
        const std::size_t target = static_cast<std::size_t>((*len & 0x3f) << 8 | *low);
        if (target >= lowest || ++hops > kMaxPointerHops) return diagnostics::Error(DnsErrc::BadPointer);
        // Only the first pointer sets the cursor, since whatever follows later ones belongs to
        // another part of the message.
        if (!jumped && advance) cursor = at + 2;
        jumped = true;
        at = target;
        lowest = target;
        continue;
      }
      // The top bits 01 and 10 are neither a length nor a pointer. What passes here is at most 63,
      // so label length needs no check of its own.
      if ((*len & 0xc0) != 0) return diagnostics::Error(DnsErrc::BadLabelType);
      if (*len == 0) {
        if (!jumped && advance) cursor = at + 1;
        return n;
      }
      const auto text = label.read_bytes(*len);
      if (!text) return diagnostics::Error(DnsErrc::Truncated);
      wire += 1 + *len;
      // The limit applies to the expanded name, so pointers cannot be used to build one that is
      // longer.
      if (wire > kMaxName) return diagnostics::Error(DnsErrc::NameTooLong);
      n.labels.emplace_back(reinterpret_cast<const char*>(text->data()), text->size());
      at += 1 + *len;
    }
  }

  std::size_t pos() const { return in_.position(); }
  // Moves past `n` bytes that the caller has checked are there.
  void skip(std::size_t n) { (void)in_.skip(n); }
  std::span<const std::uint8_t> message() const { return message_; }
  bool at_end() const { return in_.empty(); }
  std::size_t remaining() const { return in_.remaining(); }

 private:
  template <class T>
  static bool take(encoding::Result<T> r, T& v) {
    if (!r) return false;
    v = *r;
    return true;
  }

  std::span<const std::uint8_t> message_;
  encoding::Reader in_;
};

diagnostics::Error truncated() {
  return diagnostics::Error(DnsErrc::Truncated);
}

// Expects labels of at most 63 bytes, as name_at returns them; the length is cast to one byte
// unchecked.
void write_uncompressed(std::vector<std::uint8_t>& out, const Name& n) {
  for (const auto& l : n.labels) {
    out.push_back(static_cast<std::uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
}

// Record data with the names inside it expanded, for the types that carry names.
diagnostics::Result<std::vector<std::uint8_t>> read_rdata(Reader& r, std::uint16_t type, std::size_t len) {
  // The caller has checked that len bytes remain, so the subspans up to end stay inside the
  // message. The reader itself moves only once the data is accepted.
  const std::size_t start = r.pos();
  const std::size_t end = start + len;
  const auto in = r.message();
  std::vector<std::uint8_t> out;
  auto name_field = [&](std::size_t& cursor) -> diagnostics::Result<void> {
    auto n = r.name_at(cursor, true);
    if (!n) return n.error();
    // The name must finish in place within the record data, though its pointers may lead to any
    // earlier part of the message.
    if (cursor > end) return diagnostics::Error(DnsErrc::BadRdata);
    write_uncompressed(out, *n);
    return {};
  };
  std::size_t cursor = start;
  switch (type) {
    case rtype::NS:
    case rtype::CNAME:
    case rtype::PTR:
      if (auto ok = name_field(cursor); !ok) return ok.error();
      break;
    case rtype::MX:
      if (len < 2) return diagnostics::Error(DnsErrc::BadRdata);
      // The two-byte preference is copied as it is; only the name after it may need expanding.
      append(out, in.subspan(start, 2));
      cursor += 2;
      if (auto ok = name_field(cursor); !ok) return ok.error();
      break;
    case rtype::SOA:
      if (auto ok = name_field(cursor); !ok) return ok.error();
      if (auto ok = name_field(cursor); !ok) return ok.error();
      // Five 32-bit numbers follow the two names. name_field has ensured cursor <= end, so the
      // subtraction cannot wrap.
      if (end - cursor != 20) return diagnostics::Error(DnsErrc::BadRdata);
      append(out, in.subspan(cursor, end - cursor));
      cursor = end;
      break;
    default:
      out.assign(in.begin() + static_cast<std::ptrdiff_t>(start),
                 in.begin() + static_cast<std::ptrdiff_t>(end));
      cursor = end;
      break;
  }
  // Catches bytes left over after the name in types that hold just a name.
  if (cursor != end) return diagnostics::Error(DnsErrc::BadRdata);
  if (type == rtype::A && len != 4) return diagnostics::Error(DnsErrc::BadRdata);
  if (type == rtype::AAAA && len != 16) return diagnostics::Error(DnsErrc::BadRdata);
  // Skips the length on the wire, which can be less than out.size() once names are expanded.
  r.skip(len);
  return out;
}

diagnostics::Result<void> read_records(Reader& r, std::uint16_t count, std::vector<Record>& out) {
  // A record takes at least 11 bytes: 1 for a root name, then 2 + 2 + 4 + 2. A count of 65535 with
  // 110 bytes left therefore reserves room for 10, not 65535.
  out.reserve(std::min<std::size_t>(count, r.remaining() / 11));
  for (std::uint16_t i = 0; i < count; ++i) {
    Record rec;
    auto name = r.name();
    if (!name) return name.error();
    rec.name = std::move(*name);
    std::uint16_t rdlen = 0;
    if (!r.u16(rec.rtype) || !r.u16(rec.rclass) || !r.u32(rec.ttl) || !r.u16(rdlen)) return truncated();
    if (rdlen > r.remaining()) return truncated();
    auto data = read_rdata(r, rec.rtype, rdlen);
    if (!data) return data.error();
    if (rec.rtype == rtype::TXT) {
      rec.rdata = std::move(*data);
      // Checks the string lengths now, so a decoded TXT record can be split later without an
      // error.
      if (!rec.txt_strings()) return diagnostics::Error(DnsErrc::BadRdata);
    } else {
      rec.rdata = std::move(*data);
    }
    out.push_back(std::move(rec));
  }
  return {};
}

}  // namespace

const diagnostics::ErrorDomain& error_domain(DnsErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "DnsError",
      {{DnsErrc::Truncated, "Truncated", "DNS message ends inside a field"},
       {DnsErrc::LabelTooLong, "LabelTooLong", "DNS label longer than 63 bytes"},
       {DnsErrc::NameTooLong, "NameTooLong", "DNS name longer than 255 bytes"},
       {DnsErrc::EmptyLabel, "EmptyLabel", "empty label inside a DNS name"},
       {DnsErrc::BadPointer, "BadPointer", "DNS compression pointer does not point back"},
       {DnsErrc::BadLabelType, "BadLabelType", "unknown DNS label type"},
       {DnsErrc::CharacterStringTooLong, "CharacterStringTooLong", "character-string longer than 255 bytes"},
       {DnsErrc::BadRdata, "BadRdata", "record data does not match its type"},
       {DnsErrc::TrailingData, "TrailingData", "bytes after the end of the DNS message"},
       {DnsErrc::TooManyRecords, "TooManyRecords", "more than 65535 entries in a DNS section"}}};
  return domain;
}

// Empty labels are dropped, so "a..b." gives the same name as "a.b", and "" or "." gives the root
// with no labels. Lengths are checked only when the name is encoded.
Name Name::from_text(std::string_view text) {
  Name n;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto dot = text.find('.', start);
    const auto label =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!label.empty()) n.labels.emplace_back(label);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return n;
}

// Writes no trailing dot; the root becomes an empty string.
std::string Name::to_text() const {
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i) out += '.';
    out += labels[i];
  }
  return out;
}

// Each string is stored behind its length byte: "ab" and "c" become 2, 'a', 'b', 1, 'c'. The limit
// of 255 is what that byte can hold. An empty list gives empty record data.
diagnostics::Result<Record> Record::txt(Name name, std::uint32_t ttl,
                                        const std::vector<std::string>& strings) {
  Record r;
  r.name = std::move(name);
  r.rtype = rtype::TXT;
  r.rclass = kClassIn;
  r.ttl = ttl;
  for (const auto& s : strings) {
    if (s.size() > 255) return diagnostics::Error(DnsErrc::CharacterStringTooLong);
    r.rdata.push_back(static_cast<std::uint8_t>(s.size()));
    r.rdata.insert(r.rdata.end(), s.begin(), s.end());
  }
  return r;
}

// Reverses the layout made by txt. Empty data gives an empty list, while a length that runs past
// the end is BadRdata.
diagnostics::Result<std::vector<std::string>> Record::txt_strings() const {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < rdata.size()) {
    const std::size_t len = rdata[at];
    if (at + 1 + len > rdata.size()) return diagnostics::Error(DnsErrc::BadRdata);
    out.emplace_back(reinterpret_cast<const char*>(rdata.data() + at + 1), len);
    at += 1 + len;
  }
  return out;
}

diagnostics::Result<std::vector<std::uint8_t>> encode(const Message& m) {
  // The header holds each count in 16 bits, so larger sections are refused before the casts below
  // could cut them short.
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    if (section->size() > 0xffff) return diagnostics::Error(DnsErrc::TooManyRecords);
  }
  if (m.questions.size() > 0xffff) return diagnostics::Error(DnsErrc::TooManyRecords);
  Writer w;
  w.out.write_u16(m.id);
  w.out.write_u16(m.flags);
  w.out.write_u16(static_cast<std::uint16_t>(m.questions.size()));
  w.out.write_u16(static_cast<std::uint16_t>(m.answers.size()));
  w.out.write_u16(static_cast<std::uint16_t>(m.authorities.size()));
  w.out.write_u16(static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    if (auto ok = w.name(q.name); !ok) return ok.error();
    w.out.write_u16(q.qtype);
    w.out.write_u16(q.qclass);
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *section) {
      if (auto ok = w.name(r.name); !ok) return ok.error();
      if (r.rdata.size() > 0xffff) return diagnostics::Error(DnsErrc::BadRdata);
      w.out.write_u16(r.rtype);
      w.out.write_u16(r.rclass);
      w.out.write_u32(r.ttl);
      w.out.write_u16(static_cast<std::uint16_t>(r.rdata.size()));
      // Written as raw bytes: names inside record data are neither compressed nor recorded as
      // suffixes.
      w.out.write_bytes(r.rdata);
    }
  }
  return w.out.take();
}

diagnostics::Result<Message> decode(std::span<const std::uint8_t> wire) {
  Reader r(wire);
  Message m;
  std::uint16_t qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.u16(m.id) || !r.u16(m.flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar))
    return truncated();
  // The smallest question is 5 bytes, a root name and two 16-bit fields, so the reservation is
  // bounded by the input and not by the claimed count.
  m.questions.reserve(std::min<std::size_t>(qd, r.remaining() / 5));
  for (std::uint16_t i = 0; i < qd; ++i) {
    Question q;
    auto name = r.name();
    if (!name) return name.error();
    q.name = std::move(*name);
    if (!r.u16(q.qtype) || !r.u16(q.qclass)) return truncated();
    m.questions.push_back(std::move(q));
  }
  if (auto ok = read_records(r, an, m.answers); !ok) return ok.error();
  if (auto ok = read_records(r, ns, m.authorities); !ok) return ok.error();
  if (auto ok = read_records(r, ar, m.additionals); !ok) return ok.error();
  // The counts must account for the whole input; even one extra byte fails the message.
  if (!r.at_end()) return diagnostics::Error(DnsErrc::TrailingData);
  return m;
}

}  // namespace pellok_dns
