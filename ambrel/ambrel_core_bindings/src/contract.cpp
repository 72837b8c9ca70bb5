#include "ambrel_core_bindings/contract.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "ambrel_core/contract.hpp"
#include "ambrel_core/ffi.h"

namespace ambrel_core_bindings {

#define AMBREL_ITEM(name)                            \
  std::pair<std::string_view, std::uint16_t (*)()> { \
#name, ambrel_core_checksum_##name               \
  }

const EngineContract& linked_engine() {
  static const EngineContract engine{
      ambrel_core_contract_version,
      {{
          AMBREL_ITEM(constructor_client_bind),
          AMBREL_ITEM(constructor_host_bind),
          AMBREL_ITEM(func_host_is_online),
          AMBREL_ITEM(func_invite_host),
          AMBREL_ITEM(func_is_invite_code),
          AMBREL_ITEM(func_public_key),
          AMBREL_ITEM(func_retirement_statement),
          AMBREL_ITEM(method_client_cancel_invite),
          AMBREL_ITEM(method_client_close),
          AMBREL_ITEM(method_client_create_invite),
          AMBREL_ITEM(method_client_deliver_retirement),
          AMBREL_ITEM(method_client_id),
          AMBREL_ITEM(method_client_inspect_invite),
          AMBREL_ITEM(method_client_open_media_session),
          AMBREL_ITEM(method_client_open_stream),
          AMBREL_ITEM(method_client_path),
          AMBREL_ITEM(method_client_people),
          AMBREL_ITEM(method_client_redeem_invite),
          AMBREL_ITEM(method_client_remove_guest),
          AMBREL_ITEM(method_client_remove_invite),
          AMBREL_ITEM(method_host_announce_here),
          AMBREL_ITEM(method_host_announce_leaving),
          AMBREL_ITEM(method_host_close),
          AMBREL_ITEM(method_host_guests_changed),
          AMBREL_ITEM(method_host_id),
          AMBREL_ITEM(method_host_next_event),
          AMBREL_ITEM(method_host_online),
          AMBREL_ITEM(method_host_restore_guests),
          AMBREL_ITEM(method_host_serve),
          AMBREL_ITEM(method_host_sessions_changed),
          AMBREL_ITEM(method_host_set_owner_groups),
      }},
  };
  return engine;
}
#undef AMBREL_ITEM

InitializationResult check_contract(const EngineContract& engine) {
  if (engine.version() != ambrel_core::contract::kVersion)
    return InitializationResult::contractVersionMismatch;
  for (const auto& [name, checksum] : engine.checksums) {
    // The values this application was built with.
    if (checksum() != ambrel_core::contract::checksum_of(name))
      return InitializationResult::apiChecksumMismatch;
  }
  return InitializationResult::passed;
}

void ensure_contract(const EngineContract& engine) {
  switch (check_contract(engine)) {
    case InitializationResult::passed:
      return;
    case InitializationResult::contractVersionMismatch:
      std::fprintf(stderr,
                   "Fatal error: ambrel_core: the engine's contract version differs from this application's; "
                   "clean and rebuild the project\n");
      std::abort();
    case InitializationResult::apiChecksumMismatch:
      std::fprintf(
          stderr,
          "Fatal error: ambrel_core: the engine's interface checksums differ from this application's; "
          "clean and rebuild the project\n");
      std::abort();
  }
}

void ensure_ambrel_core_initialized() {
  static const InitializationResult result = check_contract(linked_engine());
  if (result == InitializationResult::passed) return;
  ensure_contract(linked_engine());
}

}  // namespace ambrel_core_bindings
