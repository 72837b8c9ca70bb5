/*
 * Turns the runtime's error values into boost error codes and exceptions, with a category of their
 * own that supplies the message texts. Cancellation is kept apart: it uses asio's
 * operation_aborted, so a cancelled asio operation and a wait cancelled by the runtime look the
 * same to is_cancellation. That check and describe rethrow the stored exception to find its type,
 * and both accept a null pointer.
 */
#include "runtime/errors.hpp"

#include <boost/asio/error.hpp>

namespace runtime {
namespace {

// boost's error_category has a protected non-virtual destructor by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "runtime"; }
  std::string message(int ev) const override {
    // Without a default case the compiler can warn about an enumerator that has no text; integers
    // outside the enum drop to the message after the switch.
    switch (static_cast<RuntimeErrc>(ev)) {
      case RuntimeErrc::Closed:
        return "The channel is closed.";
      case RuntimeErrc::Full:
        return "The channel is full.";
      case RuntimeErrc::SenderDropped:
        return "The sending side was dropped.";
      case RuntimeErrc::ReceiverDropped:
        return "The receiving side was dropped.";
      case RuntimeErrc::TimedOut:
        return "The operation timed out.";
      case RuntimeErrc::ContinuationDropped:
        return "The continuation was dropped without being resumed.";
      case RuntimeErrc::ContinuationResumedTwice:
        return "The continuation was resumed more than once.";
      case RuntimeErrc::TaskDetached:
        return "The task was detached and cannot be joined.";
      case RuntimeErrc::Lagged:
        return "The receiver fell behind and missed values.";
    }
    return "Unknown runtime error.";
  }
};
#pragma GCC diagnostic pop

}  // namespace

const boost::system::error_category& runtime_category() noexcept {
  // Shared by all codes, because boost compares categories without an id by address; a second
  // instance would make equal values compare unequal.
  static const Category category;
  return category;
}

boost::system::error_code make_error_code(RuntimeErrc e) noexcept {
  return {static_cast<int>(e), runtime_category()};
}

void throw_error(RuntimeErrc e) {
  throw SystemError(make_error_code(e));
}

boost::system::error_code cancelled_code() noexcept {
  return boost::asio::error::operation_aborted;
}

void throw_cancelled() {
  throw SystemError(cancelled_code());
}

std::exception_ptr cancelled_error() {
  return std::make_exception_ptr(SystemError(cancelled_code()));
}

bool is_cancellation(const std::exception_ptr& e) noexcept {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    // Any other exception has to be caught here too, since one leaving a noexcept function ends
    // the program.
    return false;
  }
}

std::string describe(const std::exception_ptr& e) {
  if (!e) return "no error";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace runtime
