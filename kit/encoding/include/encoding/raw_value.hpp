#pragma once
// Raw values: the fixed text of each case of an enumeration, as stored or sent.
// A module lists its cases once, in declaration order:
//
//   inline constexpr std::array kShapes{encoding::RawCase{Shape::bar, "bar"},
//                                       encoding::RawCase{Shape::block, "block"}};
//   constexpr std::string_view rawValue(Shape s) { return encoding::raw_value(kShapes, s); }
//   template <> struct std::hash<Shape> : encoding::RawValueHash<Shape> {};
//
// A text names a case only when it equals that case's raw value exactly
// (letter case included, nothing trimmed).

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace encoding {

template <class E>
struct RawCase {
  E value;
  std::string_view raw;
};

/// The raw value of `e` ("" for a value outside the list).
template <class E, std::size_t N>
constexpr std::string_view raw_value(const std::array<RawCase<E>, N>& cases, E e) noexcept {
  for (const auto& c : cases)
    if (c.value == e) return c.raw;
  return {};
}

/// The case whose raw value is exactly `raw`; nothing otherwise.
template <class E, std::size_t N>
constexpr std::optional<E> case_named(const std::array<RawCase<E>, N>& cases, std::string_view raw) noexcept {
  for (const auto& c : cases)
    if (c.raw == raw) return c.value;
  return std::nullopt;
}

/// Every case, in the list's order.
template <class E, std::size_t N>
constexpr std::array<E, N> all_cases(const std::array<RawCase<E>, N>& cases) noexcept {
  std::array<E, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = cases[i].value;
  return out;
}

/// std::hash of an enumeration with raw values: the hash of its raw value
/// (rawValue(e) found by argument-dependent lookup).
///   template <> struct std::hash<Shape> : encoding::RawValueHash<Shape> {};
template <class E>
struct RawValueHash {
  std::size_t operator()(E e) const noexcept { return std::hash<std::string_view>{}(rawValue(e)); }
};

}  // namespace encoding
