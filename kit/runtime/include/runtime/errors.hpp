#pragma once
// Error codes of the runtime kit and helpers that tell cancellation apart from failure.

#include <exception>
#include <string>
#include <system_error>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace runtime {

/// Why a runtime operation did not complete. Each has a fixed English message.
enum class RuntimeErrc {
  Closed = 1,                  ///< "The channel is closed."
  Full,                        ///< "The channel is full."
  SenderDropped,              ///< "The sending side was dropped."
  ReceiverDropped,            ///< "The receiving side was dropped."
  TimedOut,                   ///< "The operation timed out."
  ContinuationDropped,        ///< "The continuation was dropped without being resumed."
  ContinuationResumedTwice,  ///< "The continuation was resumed more than once."
  TaskDetached,               ///< "The task was detached and cannot be joined."
  Lagged,                      ///< "The receiver fell behind and missed values."
};

const boost::system::error_category& runtime_category() noexcept;
boost::system::error_code make_error_code(RuntimeErrc e) noexcept;

/// Thrown for runtime errors; `code()` compares equal to a `RuntimeErrc`.
using SystemError = boost::system::system_error;

[[noreturn]] void throw_error(RuntimeErrc e);

/// The code cancellation uses throughout the kit (asio's operation_aborted).
boost::system::error_code cancelled_code() noexcept;

/// Throws the cancellation error (a system_error carrying operation_aborted).
[[noreturn]] void throw_cancelled();

/// The cancellation error as an exception_ptr, for a callback side that hands it on.
std::exception_ptr cancelled_error();

/// True when `e` holds a cancellation (operation_aborted), false for any other failure or null.
bool is_cancellation(const std::exception_ptr& e) noexcept;

/// A short text for an exception, for logs: its what() or "unknown exception".
std::string describe(const std::exception_ptr& e);

}  // namespace runtime

namespace boost::system {
template <>
struct is_error_code_enum<runtime::RuntimeErrc> : std::true_type {};
}  // namespace boost::system
