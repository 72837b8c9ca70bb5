/*
 * Compares the linked engine's contract version and per-item checksums with the values compiled
 * into this application, and aborts on a difference. The linked engine is checked once and the
 * result kept, so later calls only test it.
 */
#include "ambrel_core_bindings/contract.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "ambrel_core/contract.hpp"
#include "ambrel_core/ffi.h"

namespace ambrel_core_bindings {

// One entry per interface item of the engine's list, in its order.
#define AMBREL_CORE_BINDINGS_ITEM(name, signature) \
  std::pair<std::string_view, std::uint16_t (*)()>{#name, ambrel_core_checksum_##name},

const EngineContract& linked_engine() {
  // The item list expands to one name and checksum function per entry. The array size in
  // EngineContract must match the list: a longer list does not compile, and a shorter one leaves
  // null functions that check_contract would call.
  static const EngineContract engine{
      ambrel_core_contract_version,
      {{AMBREL_CORE_CONTRACT_ITEMS(AMBREL_CORE_BINDINGS_ITEM)}},
  };
  return engine;
}
#undef AMBREL_CORE_BINDINGS_ITEM

InitializationResult check_contract(const EngineContract& engine) {
  // The version goes first, so no checksum function is called on an engine with another version.
  if (engine.version() != ambrel_core::contract::kVersion)
    return InitializationResult::ContractVersionMismatch;
  for (const auto& [name, checksum] : engine.checksums) {
    // The values this application was built with.
    if (checksum() != ambrel_core::contract::checksum_of(name))
      return InitializationResult::ApiChecksumMismatch;
  }
  return InitializationResult::Passed;
}

void ensure_contract(const EngineContract& engine) {
  switch (check_contract(engine)) {
    case InitializationResult::Passed:
      return;
    case InitializationResult::ContractVersionMismatch:
      std::fprintf(stderr,
                   "Fatal error: ambrel_core: the engine's contract version differs from this application's; "
                   "clean and rebuild the project\n");
      std::abort();
    case InitializationResult::ApiChecksumMismatch:
      std::fprintf(
          stderr,
          "Fatal error: ambrel_core: the engine's interface checksums differ from this application's; "
          "clean and rebuild the project\n");
      std::abort();
  }
}

void ensure_ambrel_core_initialized() {
  // Initialization of a local static is thread-safe: concurrent first callers wait for the one
  // check.
  static const InitializationResult result = check_contract(linked_engine());
  if (result == InitializationResult::Passed) return;
  // Only a failed result gets here; ensure_contract compares again to choose the message.
  ensure_contract(linked_engine());
}

}  // namespace ambrel_core_bindings
