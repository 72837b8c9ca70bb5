// The start-up contract between the engine and the application: a version of
// the boundary protocol and one checksum per interface item. Both sides take
// the values from this header, so they agree by construction; a program built
// against another engine sees a difference at start-up.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace ambrel_core::contract {

inline constexpr std::uint32_t kVersion = 30;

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

inline constexpr std::array<Item, 31> kItems = {{
    {"constructor_client_bind", "AmbrelClient.bind(secret_key: bytes) -> AmbrelClient throws AmbrelError"},
    {"constructor_host_bind", "AmbrelHost.bind(secret_key: bytes) -> AmbrelHost throws AmbrelError"},
    {"func_host_is_online", "host_is_online(host_key: bytes) -> bool throws AmbrelError"},
    {"func_invite_host", "invite_host(code: string) -> bytes throws AmbrelError"},
    {"func_is_invite_code", "is_invite_code(code: string) -> bool"},
    {"func_public_key", "public_key(secret_key: bytes) -> bytes throws AmbrelError"},
    {"func_retirement_statement",
     "retirement_statement(group_secret_key: bytes) -> bytes throws AmbrelError"},
    {"method_client_cancel_invite",
     "AmbrelClient.cancel_invite(host_key: bytes, group_secret_key: bytes, code: string) throws AmbrelError"},
    {"method_client_close", "AmbrelClient.close()"},
    {"method_client_create_invite",
     "AmbrelClient.create_invite(host_key: bytes, group_secret_key: bytes, code: string, ports: list<u16>, "
     "access_for: option<u64>) throws AmbrelError"},
    {"method_client_deliver_retirement",
     "AmbrelClient.deliver_retirement(host_key: bytes, statement: bytes) throws AmbrelError"},
    {"method_client_id", "AmbrelClient.id() -> bytes"},
    {"method_client_inspect_invite",
     "AmbrelClient.inspect_invite(host_key: bytes, code: string) -> InviteDetails throws AmbrelError"},
    {"method_client_open_media_session",
     "AmbrelClient.open_media_session(host_key: bytes, port: u16, group_secret_key: bytes, flows: u8) -> "
     "MediaSession throws AmbrelError"},
    {"method_client_open_stream",
     "AmbrelClient.open_stream(host_key: bytes, port: u16, group_secret_key: bytes) -> i32 throws "
     "AmbrelError"},
    {"method_client_path", "AmbrelClient.path(host_key: bytes) -> option<SessionPath> throws AmbrelError"},
    {"method_client_people",
     "AmbrelClient.people(host_key: bytes, group_secret_key: bytes) -> AmbrelPeople throws AmbrelError"},
    {"method_client_redeem_invite",
     "AmbrelClient.redeem_invite(host_key: bytes, code: string, group_secret_key: bytes, name: string) -> "
     "Redemption throws AmbrelError"},
    {"method_client_remove_guest",
     "AmbrelClient.remove_guest(host_key: bytes, group_secret_key: bytes, guest_key: bytes) throws "
     "AmbrelError"},
    {"method_client_remove_invite",
     "AmbrelClient.remove_invite(host_key: bytes, group_secret_key: bytes, invite_id: bytes) throws "
     "AmbrelError"},
    {"method_host_announce_here", "AmbrelHost.announce_here() throws AmbrelError"},
    {"method_host_announce_leaving", "AmbrelHost.announce_leaving() throws AmbrelError"},
    {"method_host_close", "AmbrelHost.close()"},
    {"method_host_guests_changed", "AmbrelHost.guests_changed() -> option<bytes>"},
    {"method_host_id", "AmbrelHost.id() -> bytes"},
    {"method_host_next_event", "AmbrelHost.next_event() -> option<HostEvent>"},
    {"method_host_online", "AmbrelHost.online()"},
    {"method_host_restore_guests", "AmbrelHost.restore_guests(kept: bytes)"},
    {"method_host_serve", "AmbrelHost.serve(ports: list<u16>, media_port: option<u16>, host_name: string)"},
    {"method_host_sessions_changed", "AmbrelHost.sessions_changed() -> option<list<OpenSession>>"},
    {"method_host_set_owner_groups", "AmbrelHost.set_owner_groups(groups: list<bytes>) throws AmbrelError"},
}};

/// The checksum of the item called `name`; 0 for an unknown name.
constexpr std::uint16_t checksum_of(std::string_view name) {
  for (const auto& item : kItems) {
    if (item.name == name) return checksum(item.signature);
  }
  return 0;
}

}  // namespace ambrel_core::contract
