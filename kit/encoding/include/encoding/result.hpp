#pragma once

#include <cstdlib>
#include <string_view>
#include <utility>
#include <variant>

namespace encoding {

enum class DecodeError {
  invalid_character,  // a character outside the alphabet
  invalid_length,     // a length no encoder produces
  invalid_padding,    // missing, extra or misplaced padding
  non_canonical,      // unused trailing bits are not zero
  truncated,          // the input ends in the middle of a value
  overflow,           // the value does not fit the target type
  value_too_large,    // the value cannot be encoded in this format
};

// A fixed English message for each error.
[[nodiscard]] std::string_view message(DecodeError error) noexcept;

// Either a value or a DecodeError.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(DecodeError error) : v_(std::in_place_index<1>, error) {}   // NOLINT: implicit by design

  [[nodiscard]] bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // Calling these on an error (or error() on a value) is a programming error and aborts.
  [[nodiscard]] T& value() & { return check_value(), std::get<0>(v_); }
  [[nodiscard]] const T& value() const& { return check_value(), std::get<0>(v_); }
  [[nodiscard]] T&& value() && { return check_value(), std::get<0>(std::move(v_)); }
  [[nodiscard]] DecodeError error() const {
    if (ok()) std::abort();
    return std::get<1>(v_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <typename U>
  [[nodiscard]] T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void check_value() const {
    if (!ok()) std::abort();
  }
  std::variant<T, DecodeError> v_;
};

}  // namespace encoding
