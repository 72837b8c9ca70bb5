// The start-up check that the engine in the process is the one this
// application was built against.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace ambrel_core_bindings {

/// What the engine reports about its contract.
struct EngineContract {
  std::uint32_t (*version)();
  std::array<std::pair<std::string_view, std::uint16_t (*)()>, 31> checksums;
};

/// The contract exports of the linked engine.
const EngineContract& linked_engine();

enum class InitializationResult { Passed, ContractVersionMismatch, ApiChecksumMismatch };

/// Compares an engine's version and checksums with the values built in here.
InitializationResult check_contract(const EngineContract& engine);

/// Stops the process with a fatal error unless `engine` passes the check.
void ensure_contract(const EngineContract& engine);

/// Runs the check of the linked engine once per process; every call stops
/// the process if it did not pass.
void ensure_ambrel_core_initialized();

}  // namespace ambrel_core_bindings
