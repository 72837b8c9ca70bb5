// Lowering: writing engine results and errors into new engine buffers with the
// boundary's value encoding (big-endian integers; texts, byte strings and lists
// counted with a signed 32-bit count; one tag byte before optionals; an
// enumeration as its case index counted from 1, then its payload).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "buffer.hpp"
#include "encoding/binary.hpp"
#include "errors.hpp"
#include "records.hpp"

namespace ambrel_core::ffi {

/// Appends values with the boundary encoding.
class Lowerer {
 public:
  Lowerer& u8(std::uint8_t v);
  Lowerer& u16(std::uint16_t v);
  Lowerer& i32(std::int32_t v);
  Lowerer& u64(std::uint64_t v);
  Lowerer& i64(std::int64_t v);
  Lowerer& count(std::size_t n);  // throws std::length_error past the signed 32-bit range
  Lowerer& bytes(std::span<const std::uint8_t> b);
  Lowerer& text(std::string_view t);
  Lowerer& ports(const Ports& p);
  Lowerer& optional_u64(const std::optional<std::uint64_t>& v);
  const Bytes& data() const { return out_.buffer(); }
  OwnedBuffer into_buffer() const;

 private:
  encoding::Writer out_;
};

OwnedBuffer lower_error(const AmbrelError& e);
OwnedBuffer lower_bytes(std::span<const std::uint8_t> b);
OwnedBuffer lower_text(std::string_view t);  // a text by itself: its UTF-8 bytes only
OwnedBuffer lower_people(const AmbrelPeople& p);
OwnedBuffer lower_invite_details(const InviteDetails& d);
OwnedBuffer lower_redemption(const Redemption& r);
OwnedBuffer lower_media_session(const MediaSession& m);
OwnedBuffer lower_open_sessions(const std::optional<std::vector<OpenSession>>& s);
OwnedBuffer lower_optional_bytes(const std::optional<Bytes>& b);
OwnedBuffer lower_optional_session_path(const std::optional<SessionPath>& p);
OwnedBuffer lower_optional_host_event(const std::optional<HostEvent>& e);
OwnedBuffer lower_host_reach(const HostReach& r);

}  // namespace ambrel_core::ffi
