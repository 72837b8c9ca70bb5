#pragma once
// Operations for test values. An unimplemented operation, when called, reports
// the run-time issue
//
//   Unimplemented: 'AmbrelPresenceClient.isOnline'
//
// (the client's type name and the operation's name, joined by a dot, in single
// quotes) and then answers a default, or fails. It converts to any
// std::function member, synchronous or returning boost::asio::awaitable<R>:
//
//   AmbrelPresenceClient AmbrelPresenceClient::test_value() {
//     return {
//         .isOnline = dependencies::unimplemented("AmbrelPresenceClient", "isOnline", false),
//         .thisHost = dependencies::unimplemented("AmbrelPresenceClient", "thisHost"),
//         .open = dependencies::unimplemented_failing("AmbrelStreamsClient", "open"),
//     };
//   }
//
// unimplemented() answers R{}, the value given, or what a given function makes
// (for results that cannot be copied, such as a stream that is already over). unimplemented_failing()
// fails: an operation whose result is a diagnostics::Result<T, E> with E made
// from a diagnostics::Error answers the error DependencyErrc::Unimplemented
// (its field "operation" holds the operation's name); any other operation
// throws UnimplementedOperation. The issue is reported when the operation is
// called, before the returned awaitable is awaited.

#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "diagnostics/error.hpp"
#include "diagnostics/result.hpp"

namespace dependencies {

// "Unimplemented: 'Client.operation'"
std::string unimplemented_message(std::string_view client, std::string_view operation);

enum class DependencyErrc { Unimplemented = 1 };
const diagnostics::ErrorDomain& error_domain(DependencyErrc) noexcept;

// The error of a failing unimplemented operation: displays as its issue text
// and carries the operation's name in the field "operation".
diagnostics::Error unimplemented_error(std::string_view client, std::string_view operation,
                                       std::source_location loc = std::source_location::current());

// The operation's name carried by an error made by unimplemented_error(), if it
// is one.
std::optional<std::string> unimplemented_operation(const diagnostics::Error& error);

class UnimplementedOperation : public std::logic_error {
 public:
  UnimplementedOperation(std::string client, std::string operation);
  const std::string& client() const noexcept { return client_; }
  const std::string& operation() const noexcept { return operation_; }

 private:
  std::string client_;
  std::string operation_;
};

namespace detail {
void report_unimplemented(const std::string& client, const std::string& operation,
                          const std::source_location& loc);

template <class R>
struct awaitable_traits {
  static constexpr bool is_awaitable = false;
};
template <class T, class Ex>
struct awaitable_traits<boost::asio::awaitable<T, Ex>> {
  static constexpr bool is_awaitable = true;
  using value_type = T;
  using executor_type = Ex;
};

template <class X>
struct result_traits {
  static constexpr bool is_result = false;
};
template <class T, class E>
struct result_traits<diagnostics::Result<T, E>> {
  static constexpr bool is_result = std::is_constructible_v<E, diagnostics::Error>;
  using error_type = E;
};

template <class T, class Ex, class Make>
boost::asio::awaitable<T, Ex> ready(Make make) {
  if constexpr (std::is_void_v<T>) {
    make();
    co_return;
  } else {
    co_return make();
  }
}

struct NoDefault {};

template <class D, bool Failing>
class Unimplemented {
 public:
  Unimplemented(std::string client, std::string operation, D fallback, std::source_location loc)
      : client_(std::move(client)),
        operation_(std::move(operation)),
        fallback_(std::move(fallback)),
        loc_(loc) {}

  template <class R, class... A>
  operator std::function<R(A...)>() const {  // NOLINT: converts by design
    return [client = client_, operation = operation_, fallback = fallback_, loc = loc_](A...) -> R {
      report_unimplemented(client, operation, loc);
      if constexpr (awaitable_traits<R>::is_awaitable) {
        using T = typename awaitable_traits<R>::value_type;
        using Ex = typename awaitable_traits<R>::executor_type;
        return ready<T, Ex>([=] { return answer<T>(client, operation, fallback, loc); });
      } else {
        return answer<R>(client, operation, fallback, loc);
      }
    };
  }

 private:
  template <class T>
  static T answer(const std::string& client, const std::string& operation, const D& fallback,
                  const std::source_location& loc) {
    if constexpr (Failing) {
      if constexpr (result_traits<T>::is_result) {
        using E = typename result_traits<T>::error_type;
        return diagnostics::failure(E(unimplemented_error(client, operation, loc)));
      } else {
        throw UnimplementedOperation(client, operation);
      }
    } else if constexpr (std::is_void_v<T>) {
      return;
    } else if constexpr (std::is_same_v<D, NoDefault>) {
      static_assert(std::is_default_constructible_v<T>,
                    "give unimplemented() the value to answer: the result has no default");
      return T{};
    } else if constexpr (std::is_constructible_v<T, const D&>) {
      return T(fallback);
    } else {
      static_assert(std::is_invocable_r_v<T, const D&>, "the fallback is neither a result nor makes one");
      return fallback();
    }
  }

  std::string client_;
  std::string operation_;
  D fallback_;
  std::source_location loc_;
};
}  // namespace detail

// An operation that reports the issue and answers R{} (nothing for void).
inline detail::Unimplemented<detail::NoDefault, false> unimplemented(
    std::string client, std::string operation, std::source_location loc = std::source_location::current()) {
  return {std::move(client), std::move(operation), {}, loc};
}

// An operation that reports the issue and answers `fallback` (a value, or a
// function that makes one on each call).
template <class D>
detail::Unimplemented<std::decay_t<D>, false> unimplemented(
    std::string client, std::string operation, D&& fallback,
    std::source_location loc = std::source_location::current()) {
  return {std::move(client), std::move(operation), std::forward<D>(fallback), loc};
}

// An operation that reports the issue and fails (see above).
inline detail::Unimplemented<detail::NoDefault, true> unimplemented_failing(
    std::string client, std::string operation, std::source_location loc = std::source_location::current()) {
  return {std::move(client), std::move(operation), {}, loc};
}

}  // namespace dependencies
