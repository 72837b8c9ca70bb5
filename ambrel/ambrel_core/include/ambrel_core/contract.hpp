// The start-up contract between the engine and the application: a version of
// the boundary protocol and one checksum per interface item. Both sides build
// their tables from the one list in contract_items.h, so they agree by
// construction; a program built against another engine sees a difference at
// start-up.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "ambrel_core/contract_items.h"

namespace ambrel_core::contract {

inline constexpr std::uint32_t kVersion = AMBREL_CORE_CONTRACT_VERSION;

/// 16-bit checksum of an item's signature: FNV-1a (32-bit) folded in half.
constexpr std::uint16_t checksum(std::string_view signature) {
  std::uint32_t h = 2166136261u;
  for (char c : signature) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 16777619u;
  }
  return static_cast<std::uint16_t>((h >> 16) ^ (h & 0xffffu));
}

struct Item {
  std::string_view name;       // the checksum export is ambrel_core_checksum_<name>
  std::string_view signature;  // name, arguments with types, result, declared error
};

#define AMBREL_CORE_CONTRACT_ITEM(name, signature) Item{#name, signature},
inline constexpr std::array kItems = {AMBREL_CORE_CONTRACT_ITEMS(AMBREL_CORE_CONTRACT_ITEM)};
#undef AMBREL_CORE_CONTRACT_ITEM
static_assert(kItems.size() == 31);

/// The checksum of the item called `name`; 0 for an unknown name.
constexpr std::uint16_t checksum_of(std::string_view name) {
  for (const auto& item : kItems) {
    if (item.name == name) return checksum(item.signature);
  }
  return 0;
}

}  // namespace ambrel_core::contract
