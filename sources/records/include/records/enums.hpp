#pragma once
// Stored enumerations. Every enumeration kept in a column specialises
// EnumCases with its cases and their raw values (the text stored), in
// declaration order:
//
//   template <> struct EnumCases<CredentialKind> {
//     static constexpr std::array cases{EnumCase{CredentialKind::Password, "password"},
//                                       EnumCase{CredentialKind::PrivateKey, "privateKey"}};
//     static constexpr CredentialKind fallbackCase = CredentialKind::Password;  // synced ones only
//   };
//
// A plain stored enumeration fails the row when its text names no case
// (dataCorrupted). A synced enumeration (one with a fallbackCase) reads such a
// text as its fallback case and keeps the text: a field of type Synced<E>
// writes the text back as long as nobody set the field, so a value that a newer
// version of the product wrote survives an older one's edit of other fields.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace records {

template <class E>
struct EnumCase {
  E value;
  std::string_view raw;
};

template <class E>
struct EnumCases;

template <class E>
concept StoredEnum = requires {
  EnumCases<E>::cases;
};

template <class E>
concept SyncedEnum = StoredEnum<E> && requires {
  { EnumCases<E>::fallbackCase } -> std::convertible_to<E>;
};

/// Every case, in declaration order.
template <StoredEnum E>
constexpr auto allCases() {
  std::array<E, EnumCases<E>::cases.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = EnumCases<E>::cases[i].value;
  return out;
}

template <StoredEnum E>
constexpr std::string_view rawValue(E e) noexcept {
  for (const auto& c : EnumCases<E>::cases)
    if (c.value == e) return c.raw;
  return {};
}

/// The case whose raw value is exactly `raw` (letter case included); nothing otherwise.
template <StoredEnum E>
constexpr std::optional<E> fromRawValue(std::string_view raw) noexcept {
  for (const auto& c : EnumCases<E>::cases)
    if (c.raw == raw) return c.value;
  return std::nullopt;
}

template <SyncedEnum E>
constexpr E fallbackCase() noexcept {
  return EnumCases<E>::fallbackCase;
}

/// A field holding a synced enumeration.
template <SyncedEnum E>
class Synced {
 public:
  constexpr Synced(E value = EnumCases<E>::fallbackCase) noexcept : value_(value) {}  // NOLINT: a case is a value

  /// Setting a case forgets an unrecognised stored text.
  Synced& operator=(E value) noexcept {
    value_ = value;
    unrecognized_.reset();
    return *this;
  }

  /// Takes the case of an edited value, unless it is the case this field
  /// already reads as: an unchanged setting keeps an unrecognised stored text.
  void update(E value) noexcept {
    if (value != value_) *this = value;
  }

  /// The stored text read: its case, or the fallback case keeping the text.
  static Synced read(std::string_view stored) {
    Synced s;
    if (auto e = fromRawValue<E>(stored)) {
      s.value_ = *e;
    } else {
      s.value_ = EnumCases<E>::fallbackCase;
      s.unrecognized_ = std::string(stored);
    }
    return s;
  }

  constexpr E value() const noexcept { return value_; }
  constexpr operator E() const noexcept { return value_; }  // NOLINT: reads as its case
  /// False when the stored text named no case (the value is then the fallback).
  bool isRecognized() const noexcept { return !unrecognized_.has_value(); }
  /// The stored text that named no case, kept for writing back.
  const std::optional<std::string>& unrecognized() const noexcept { return unrecognized_; }
  /// The text to store: the kept text while the field is unchanged, else the raw value.
  std::string_view storedText() const noexcept { return unrecognized_ ? std::string_view(*unrecognized_) : rawValue(value_); }

  /// Equality compares cases.
  friend constexpr bool operator==(const Synced& a, const Synced& b) noexcept { return a.value_ == b.value_; }
  friend constexpr bool operator==(const Synced& a, E b) noexcept { return a.value_ == b; }

 private:
  E value_;
  std::optional<std::string> unrecognized_;
};

/// Hash of a stored enumeration: the hash of its raw value.
template <StoredEnum E>
std::size_t hashValue(E e) noexcept {
  return std::hash<std::string_view>{}(rawValue(e));
}

}  // namespace records
