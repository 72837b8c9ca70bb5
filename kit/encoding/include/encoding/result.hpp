#pragma once

#include <cstdlib>
#include <string_view>
#include <utility>
#include <variant>

namespace encoding {

enum class DecodeError {
  InvalidCharacter = 1,  // a character outside the alphabet
  InvalidLength,         // a length no encoder produces
  InvalidPadding,        // missing, extra or misplaced padding
  NonCanonical,          // unused trailing bits are not zero
  Truncated,             // the input ends in the middle of a value
  Overflow,              // the value does not fit the target type
  ValueTooLarge,         // the value cannot be encoded in this format, or the output space is too small
};

// A fixed English message for each error.
[[nodiscard]] std::string_view message(DecodeError error) noexcept;

// Either a value or a DecodeError. The same shape as the project's general
// result type (has_value(), operator bool, value(), error(), value_or()).
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(DecodeError error) : v_(std::in_place_index<1>, error) {}   // NOLINT: implicit by design

  [[nodiscard]] bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // Reading the value of an error (or the error of a value) is a programming
  // error and aborts.
  [[nodiscard]] T& value() & { return check_value(), std::get<0>(v_); }
  [[nodiscard]] const T& value() const& { return check_value(), std::get<0>(v_); }
  [[nodiscard]] T&& value() && { return check_value(), std::get<0>(std::move(v_)); }
  [[nodiscard]] DecodeError error() const {
    if (has_value()) std::abort();
    return std::get<1>(v_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <typename U>
  [[nodiscard]] T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void check_value() const {
    if (!has_value()) std::abort();
  }
  std::variant<T, DecodeError> v_;
};

}  // namespace encoding
