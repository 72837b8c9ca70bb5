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
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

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

// A value or an error in one tagged union rather than a std::variant<T, E>: the variant's
// visitation machinery (copy, move, assignment and destruction each through a table of
// alternatives) was instantiated again for every T in every unit that returns a Result, and made
// up to a third of the code of such units in Debug builds; here each special member is one branch.
template <class T, class E>
class [[nodiscard]] Result {
  static_assert(!std::is_reference_v<T> && !std::is_reference_v<E>);
  static_assert(!std::is_array_v<T> && !std::is_array_v<E>);
  static_assert(std::is_nothrow_destructible_v<T> && std::is_nothrow_destructible_v<E>);

  static constexpr bool copyable = std::is_copy_constructible_v<T> && std::is_copy_constructible_v<E>;
  static constexpr bool movable = std::is_move_constructible_v<T> && std::is_move_constructible_v<E>;
  // Replacing one side by the other must be able to keep the old state when the new one throws.
  static constexpr bool reassignable =
      std::is_nothrow_move_constructible_v<T> || std::is_nothrow_move_constructible_v<E>;
  static constexpr bool trivial = std::is_trivially_copy_constructible_v<T> &&
                                  std::is_trivially_copy_constructible_v<E> &&
                                  std::is_trivially_copy_assignable_v<T> && std::is_trivially_copy_assignable_v<E> &&
                                  std::is_trivially_destructible_v<T> && std::is_trivially_destructible_v<E>;

 public:
  using value_type = T;
  using error_type = E;

  Result() requires std::is_default_constructible_v<T> : value_(), ok_(true) {}

  // A value. An E is taken for an error even where T could be made from it
  // (Result<bool> from an Error), unless T and E are the same type.
  template <class U = T>
  requires detail::takes_value<T, E, U, Result> Result(U&& value)
      : value_(std::forward<U>(value)), ok_(true) {}  // NOLINT: implicit by design

  // An error, when it cannot be taken for a value.
  template <class G>
  requires detail::takes_error<T, E, G, Result> Result(G&& error)
      : error_(std::forward<G>(error)), ok_(false) {}  // NOLINT: implicit by design

  template <class G>
  requires std::is_constructible_v<E, G&&> Result(Failure<G> f)
      : error_(std::move(f.error)), ok_(false) {}  // NOLINT: implicit by design

  template <class... A>
  explicit Result(std::in_place_t, A&&... args) : value_(std::forward<A>(args)...), ok_(true) {}

  Result(const Result&) requires trivial = default;
  Result(const Result& other) requires(copyable && !trivial) : ok_(other.ok_) {
    if (ok_)
      std::construct_at(&value_, other.value_);
    else
      std::construct_at(&error_, other.error_);
  }
  Result(Result&&) requires trivial = default;
  Result(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                  std::is_nothrow_move_constructible_v<E>) requires(movable && !trivial)
      : ok_(other.ok_) {
    if (ok_)
      std::construct_at(&value_, std::move(other.value_));
    else
      std::construct_at(&error_, std::move(other.error_));
  }

  Result& operator=(const Result&) requires trivial = default;
  Result& operator=(const Result& other) requires(copyable && !trivial && reassignable &&
                                                  std::is_copy_assignable_v<T> && std::is_copy_assignable_v<E>) {
    if (ok_ && other.ok_)
      value_ = other.value_;
    else if (!ok_ && !other.ok_)
      error_ = other.error_;
    else if (other.ok_)
      replace(error_, value_, other.value_);
    else
      replace(value_, error_, other.error_);
    return *this;
  }
  Result& operator=(Result&&) requires trivial = default;
  Result& operator=(Result&& other) noexcept(
      std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T> &&
      std::is_nothrow_move_constructible_v<E> && std::is_nothrow_move_assignable_v<E>)
      requires(movable && !trivial && reassignable && std::is_move_assignable_v<T> && std::is_move_assignable_v<E>) {
    if (ok_ && other.ok_)
      value_ = std::move(other.value_);
    else if (!ok_ && !other.ok_)
      error_ = std::move(other.error_);
    else if (other.ok_)
      replace(error_, value_, std::move(other.value_));
    else
      replace(value_, error_, std::move(other.error_));
    return *this;
  }

  ~Result() requires trivial = default;
  ~Result() requires(!trivial) {
    if (ok_)
      value_.~T();
    else
      error_.~E();
  }

  bool has_value() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return check_value(), value_; }
  const T& value() const& { return check_value(), value_; }
  T&& value() && { return check_value(), std::move(value_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return check_error(), error_; }
  const E& error() const& { return check_error(), error_; }
  E&& error() && { return check_error(), std::move(error_); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value_ : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  T value_or(U&& fallback) && {
    return has_value() ? std::move(value_) : static_cast<T>(std::forward<U>(fallback));
  }

  // The value passed through f; an error is passed on unchanged.
  template <class F>
  auto map(F&& f) const& -> Result<std::invoke_result_t<F, const T&>, E> {
    if (has_value()) return std::invoke(std::forward<F>(f), value_);
    return failure(error_);
  }
  template <class F>
  auto map(F&& f) && -> Result<std::invoke_result_t<F, T&&>, E> {
    if (has_value()) return std::invoke(std::forward<F>(f), std::move(value_));
    return failure(std::move(error_));
  }
  // The error passed through f; a value is passed on unchanged.
  template <class F>
  auto map_error(F&& f) const& -> Result<T, std::invoke_result_t<F, const E&>> {
    if (has_value()) return value_;
    return failure(std::invoke(std::forward<F>(f), error_));
  }
  // f(value) is itself a Result with the same error type.
  template <class F>
  auto and_then(F&& f) const& -> std::invoke_result_t<F, const T&> {
    static_assert(detail::is_result<std::invoke_result_t<F, const T&>>::value);
    if (has_value()) return std::invoke(std::forward<F>(f), value_);
    return failure(error_);
  }

 private:
  void check_value() const {
    if (!has_value()) detail::throw_bad_result_access();
  }
  void check_error() const {
    if (has_value()) detail::throw_bad_result_access();
  }
  // Ends `old` and makes `now` from `from` in its place. When making it throws, `old` is
  // restored and the exception passed on, so the Result still holds what it held.
  template <class Old, class New, class From>
  void replace(Old& old, New& now, From&& from) {
    if constexpr (std::is_nothrow_constructible_v<New, From&&>) {
      old.~Old();
      std::construct_at(&now, std::forward<From>(from));
    } else if constexpr (std::is_nothrow_move_constructible_v<New>) {
      New made(std::forward<From>(from));
      old.~Old();
      std::construct_at(&now, std::move(made));
    } else {
      Old kept(std::move(old));
      old.~Old();
      try {
        std::construct_at(&now, std::forward<From>(from));
      } catch (...) {
        std::construct_at(&old, std::move(kept));
        throw;
      }
    }
    ok_ = !ok_;
  }

  union {
    T value_;
    E error_;
  };
  bool ok_;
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
