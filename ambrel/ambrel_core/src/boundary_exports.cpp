// The exports of the boundary itself: buffers, futures, the start-up
// contract and object handles.
#include "ambrel_core/contract.hpp"
#include "ambrel_core/ffi.h"
#include "export_call.hpp"
#include "future.hpp"
#include "objects.hpp"

using namespace ambrel_core;
using namespace ambrel_core::ffi;

extern "C" {

// --- buffers ---

EngineBuffer ambrel_core_buffer_from_bytes(EngineForeignBytes bytes, EngineCallStatus* status) {
  // The inner RawBuffer owns the copy until release() hands it to the caller, who from then on has
  // to give it back through ambrel_core_buffer_free.
  return sync_call<RawBuffer>(
             status,
             [&]() -> CallResult<RawBuffer> {
               // The length is signed, so this test must come before the cast below: a length of
               // -1 would otherwise turn into an enormous size_t.
               if (bytes.len < 0) return CallFailure::panic("bytes length negative or overflowed");
               // A null pointer is accepted together with length 0, which allocate_buffer answers
               // with its placeholder; only a positive length needs data to read.
               if (bytes.len > 0 && bytes.data == nullptr) return CallFailure::panic("bytes pointer is null");
               return OwnedBuffer(allocate_buffer({bytes.data, static_cast<std::size_t>(bytes.len)}));
             })
      .release();
}

void ambrel_core_buffer_free(EngineBuffer buffer, EngineCallStatus* status) {
  // A record that fails the check is reported with code 2 and not freed, because release_buffer
  // would hand its pointer straight to std::free.
  if (auto bad = check_buffer(buffer)) {
    write_status(status, CallFailure::panic(*bad));
    return;
  }
  release_buffer(buffer);
}

// --- futures ---

#define AMBREL_CORE_FUTURE_EXPORTS(kind, raw, internal, unwrap)                                            \
  void ambrel_core_future_poll_##kind(uint64_t handle, EngineFutureContinuation callback, uint64_t data) { \
    poll_future<internal>(handle, callback, data);                                                         \
  }                                                                                                        \
  raw ambrel_core_future_complete_##kind(uint64_t handle, EngineCallStatus* status) {                      \
    auto out = complete_future<internal>(handle, status);                                                  \
    return unwrap;                                                                                         \
  }                                                                                                        \
  void ambrel_core_future_free_##kind(uint64_t handle) {                                                   \
    free_future<internal>(handle);                                                                         \
  }

// The last argument is the expression that turns the local `out` into the C return value: numbers
// go out as they are, while a buffer has to be released from its owner first.
AMBREL_CORE_FUTURE_EXPORTS(i32, int32_t, std::int32_t, out)
AMBREL_CORE_FUTURE_EXPORTS(i8, int8_t, std::int8_t, out)
AMBREL_CORE_FUTURE_EXPORTS(buffer, EngineBuffer, RawBuffer, out.release())
AMBREL_CORE_FUTURE_EXPORTS(u64, uint64_t, std::uint64_t, out)
#undef AMBREL_CORE_FUTURE_EXPORTS

void ambrel_core_future_poll_void(uint64_t handle, EngineFutureContinuation callback, uint64_t data) {
  poll_future<RawVoid>(handle, callback, data);
}
void ambrel_core_future_complete_void(uint64_t handle, EngineCallStatus* status) {
  // There is no value to return, so the outcome of the call can reach the caller only through the
  // status record.
  complete_future<RawVoid>(handle, status);
}
void ambrel_core_future_free_void(uint64_t handle) {
  free_future<RawVoid>(handle);
}

// --- contract ---

uint32_t ambrel_core_contract_version(void) {
  return contract::kVersion;
}

// The checksum is computed at compile time from the item's signature, so changing a signature
// changes the number its export reports.
#define AMBREL_CORE_DEFINE_CHECKSUM(name, signature)                      \
  uint16_t ambrel_core_checksum_##name(void) {                            \
    static constexpr std::uint16_t value = contract::checksum(signature); \
    return value;                                                         \
  }
AMBREL_CORE_CONTRACT_ITEMS(AMBREL_CORE_DEFINE_CHECKSUM)
#undef AMBREL_CORE_DEFINE_CHECKSUM

// --- handles ---

uint64_t ambrel_core_client_clone(uint64_t handle, EngineCallStatus* status) {
  // The reference the lookup takes is the clone's.
  if (retain_handle(handle, EngineObject::kHandleKinds) == nullptr) {
    write_status(status, CallFailure::panic(kStaleHandle));
    return 0;
  }
  // A clone has the same number as the original but counts as a reference of its own, so each
  // successful clone needs one matching free.
  return handle;
}

void ambrel_core_client_free(uint64_t handle, EngineCallStatus* status) {
  // Released when the adopted reference goes out of scope.
  if (!Ref<EngineObject>::adopt(handle)) write_status(status, CallFailure::panic(kStaleHandle));
}

// Host and client handles both name an EngineObject, so the host exports can forward to the client
// ones.
uint64_t ambrel_core_host_clone(uint64_t handle, EngineCallStatus* status) {
  return ambrel_core_client_clone(handle, status);
}

void ambrel_core_host_free(uint64_t handle, EngineCallStatus* status) {
  ambrel_core_client_free(handle, status);
}

}  // extern "C"
