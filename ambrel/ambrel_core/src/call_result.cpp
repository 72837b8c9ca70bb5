/*
 * Turns a caught exception into a failure with code 2, and passes a failure's buffer on to the
 * caller's status record.
 */
#include "call_result.hpp"

namespace ambrel_core::ffi {

CallFailure CallFailure::of_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& caught) {
    return panic(caught.what());
  } catch (...) {
    return panic(kUnknownPanic);
  }
}

void write_status(EngineCallStatus* status, CallFailure f) {
  // The buffer stays in `f`, whose destructor frees it.
  if (status == nullptr) return;
  status->code = f.code;
  status->error_buf = f.buffer.release();
}

}  // namespace ambrel_core::ffi
