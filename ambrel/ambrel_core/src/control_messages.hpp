// Messages of the control protocol and their frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "errors.hpp"
#include "records.hpp"

namespace ambrel_core::control {

inline constexpr std::string_view kAlpn = "kestrune/ambrel/control/0";
/// Largest request body, written by requesters and read by the host.
inline constexpr std::size_t kRequestLimit = 4096;
/// Largest answer body, written by the host and read by requesters.
inline constexpr std::size_t kAnswerLimit = 65535;

// --- requests ---
// Each request carries its case index on the wire as kTag, which its writer
// writes and its reader switches on: the index never follows from the order
// of a variant's alternatives.
struct Inspect {
  static constexpr std::uint32_t kTag = 0;
  Key code_secret{};
  bool operator==(const Inspect&) const = default;
};
struct Redeem {
  static constexpr std::uint32_t kTag = 1;
  Key code_secret{};
  Key group_key{};
  Bytes proof;
  std::string name;
  bool operator==(const Redeem&) const = default;
};

struct CreateInvite {
  static constexpr std::uint32_t kTag = 0;
  Key invite_secret{};
  Key lookup_key{};
  Ports ports;
  std::optional<std::uint64_t> access_for;
  bool operator==(const CreateInvite&) const = default;
};
struct PeopleRequest {
  static constexpr std::uint32_t kTag = 1;
  bool operator==(const PeopleRequest&) const = default;
};
struct RemoveGuest {
  static constexpr std::uint32_t kTag = 2;
  Key guest_key{};
  bool operator==(const RemoveGuest&) const = default;
};
struct RemoveInvite {
  static constexpr std::uint32_t kTag = 3;
  Key invite_id{};
  bool operator==(const RemoveInvite&) const = default;
};
using OwnerRequest = std::variant<CreateInvite, PeopleRequest, RemoveGuest, RemoveInvite>;

struct Owner {
  static constexpr std::uint32_t kTag = 2;
  Key owner_key{};
  Bytes proof;
  OwnerRequest request;
  bool operator==(const Owner&) const = default;
};
struct Retire {
  static constexpr std::uint32_t kTag = 3;
  Bytes statement;
  bool operator==(const Retire&) const = default;
};
using ControlRequest = std::variant<Inspect, Redeem, Owner, Retire>;

/// Whether the requests of `Variant` have tags that tell them apart.
template <class Variant>
constexpr bool tags_distinct() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    const std::uint32_t tags[] = {std::variant_alternative_t<I, Variant>::kTag...};
    for (std::size_t a = 0; a < sizeof...(I); ++a)
      for (std::size_t b = a + 1; b < sizeof...(I); ++b)
        if (tags[a] == tags[b]) return false;
    return true;
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});
}
static_assert(tags_distinct<ControlRequest>() && tags_distinct<OwnerRequest>());

// --- answers ---
struct Done {
  bool operator==(const Done&) const = default;
};
using ControlAnswer = std::variant<InviteDetails, Redemption, Done, AmbrelPeople, ControlRefusal>;

Bytes encode(const ControlRequest& request);
Bytes encode(const ControlAnswer& answer);

/// Decoders take the body of one frame; bytes after a complete message are
/// ignored. They return nothing when the body is not a valid message.
std::optional<ControlRequest> decode_request(std::span<const std::uint8_t> body);
std::optional<ControlAnswer> decode_answer(std::span<const std::uint8_t> body);

/// The frame of one message: the body's length as a 16-bit big-endian number,
/// then the body. Fails with Stream "message too long" when the body exceeds
/// `limit` or cannot be framed.
Result<Bytes> frame(const Bytes& body, std::size_t limit);

}  // namespace ambrel_core::control
