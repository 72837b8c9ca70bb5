#pragma once
// Result<T, E>: a value or an error, for functions that fail with one of their
// module's errors. E defaults to diagnostics::Error; a module's own enumeration
// (or any other type) serves as well.
//
//   diagnostics::Result<Packet> decode(std::span<const uint8_t> in) {
//     if (in.empty()) return DecodeErrc::Empty;      // an error
//     return Packet{...};                            // a value
//   }
//   auto r = decode(bytes);
//   if (!r) log.error("decode failed: {}", r.error());
//
// Where T and E could be confused (Result<int, int>), say which with
// diagnostics::failure(e). Reading value() of a failed result (or error() of a
// successful one) throws BadResultAccess.

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "diagnostics/error.hpp"

namespace diagnostics {

class BadResultAccess : public std::exception {
 public:
  const char* what() const noexcept override { return "bad result access"; }
};

// An error wrapped so that a Result knows it is one.
template <class E>
struct Failure {
  E error;
};
template <class E>
Failure<std::decay_t<E>> failure(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E = Error>
class Result;

namespace detail {
template <class X>
struct is_result : std::false_type {};
template <class T, class E>
struct is_result<Result<T, E>> : std::true_type {};
[[noreturn]] void throw_bad_result_access();

template <class T, class E, class U, class Self>
inline constexpr bool takes_value =
    std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Self> &&
    !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
    (std::is_same_v<T, E> || !std::is_same_v<std::remove_cvref_t<U>, E>);

template <class T, class E, class G, class Self>
inline constexpr bool takes_error =
    std::is_constructible_v<E, G&&> && !std::is_same_v<std::remove_cvref_t<G>, Self> &&
    !std::is_same_v<T, E> && (std::is_same_v<std::remove_cvref_t<G>, E> || !std::is_constructible_v<T, G&&>);
}  // namespace detail

template <class T, class E>
class [[nodiscard]] Result {
  static_assert(!std::is_reference_v<T> && !std::is_reference_v<E>);

 public:
  using value_type = T;
  using error_type = E;

  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}

  // A value. An E is taken for an error even where T could be made from it
  // (Result<bool> from an Error), unless T and E are the same type.
  template <class U = T>
  requires detail::takes_value<T, E, U, Result> Result(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT: implicit by design

  // An error, when it cannot be taken for a value.
  template <class G>
  requires detail::takes_error<T, E, G, Result> Result(G&& error)
      : v_(std::in_place_index<1>, std::forward<G>(error)) {}  // NOLINT: implicit by design

  template <class G>
  requires std::is_constructible_v<E, G&&> Result(Failure<G> f)
      : v_(std::in_place_index<1>, std::move(f.error)) {}  // NOLINT: implicit by design

  template <class... A>
  explicit Result(std::in_place_t, A&&... args) : v_(std::in_place_index<0>, std::forward<A>(args)...) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return check_value(), std::get<0>(v_); }
  const T& value() const& { return check_value(), std::get<0>(v_); }
  T&& value() && { return check_value(), std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return check_error(), std::get<1>(v_); }
  const E& error() const& { return check_error(), std::get<1>(v_); }
  E&& error() && { return check_error(), std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  T value_or(U&& fallback) && {
    return has_value() ? std::get<0>(std::move(v_)) : static_cast<T>(std::forward<U>(fallback));
  }

  // The value passed through f; an error is passed on unchanged.
  template <class F>
  auto map(F&& f) const& -> Result<std::invoke_result_t<F, const T&>, E> {
    if (has_value()) return std::invoke(std::forward<F>(f), std::get<0>(v_));
    return failure(std::get<1>(v_));
  }
  template <class F>
  auto map(F&& f) && -> Result<std::invoke_result_t<F, T&&>, E> {
    if (has_value()) return std::invoke(std::forward<F>(f), std::get<0>(std::move(v_)));
    return failure(std::get<1>(std::move(v_)));
  }
  // The error passed through f; a value is passed on unchanged.
  template <class F>
  auto map_error(F&& f) const& -> Result<T, std::invoke_result_t<F, const E&>> {
    if (has_value()) return std::get<0>(v_);
    return failure(std::invoke(std::forward<F>(f), std::get<1>(v_)));
  }
  // f(value) is itself a Result with the same error type.
  template <class F>
  auto and_then(F&& f) const& -> std::invoke_result_t<F, const T&> {
    static_assert(detail::is_result<std::invoke_result_t<F, const T&>>::value);
    if (has_value()) return std::invoke(std::forward<F>(f), std::get<0>(v_));
    return failure(std::get<1>(v_));
  }

 private:
  void check_value() const {
    if (!has_value()) detail::throw_bad_result_access();
  }
  void check_error() const {
    if (has_value()) detail::throw_bad_result_access();
  }
  std::variant<T, E> v_;
};

// Result<void, E>: success or an error.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  requires(std::is_constructible_v<E, G&&> && !std::is_same_v<std::remove_cvref_t<G>, Result>)
      Result(G&& error)
      : e_(std::in_place, std::forward<G>(error)) {}  // NOLINT: implicit by design
  template <class G>
  requires std::is_constructible_v<E, G&&> Result(Failure<G> f)
      : e_(std::in_place, std::move(f.error)) {}  // NOLINT: implicit by design

  bool has_value() const noexcept { return !e_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const {
    if (!has_value()) detail::throw_bad_result_access();
  }
  E& error() & { return check_error(), *e_; }
  const E& error() const& { return check_error(), *e_; }
  E&& error() && { return check_error(), std::move(*e_); }

  template <class F>
  auto map(F&& f) const -> Result<std::invoke_result_t<F>, E> {
    if (!has_value()) return failure(*e_);
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      std::invoke(std::forward<F>(f));
      return {};
    } else {
      return std::invoke(std::forward<F>(f));
    }
  }
  template <class F>
  auto map_error(F&& f) const -> Result<void, std::invoke_result_t<F, const E&>> {
    if (has_value()) return {};
    return failure(std::invoke(std::forward<F>(f), *e_));
  }

 private:
  void check_error() const {
    if (has_value()) detail::throw_bad_result_access();
  }
  std::optional<E> e_;
};

}  // namespace diagnostics
