/* The engine's interface items, in one list. Each item is named by its
 * checksum export (ambrel_core_checksum_<name>) and carries its signature: the
 * operation's name, its arguments with their names and types, its result and
 * its declared error. The checksum of an item is computed from its signature
 * (ambrel_core/contract.hpp), and both sides of the boundary build their
 * tables from this list, so they agree by construction.
 *
 * Use: #define MY_ITEM(name, signature) ... then AMBREL_CORE_CONTRACT_ITEMS(MY_ITEM).
 * Changing a signature changes its checksum: an application built against
 * another engine then refuses to start. The list and the version are fixed;
 * exports this system adds stand outside them (ffi.h, "Additions of this
 * system"). */
#ifndef AMBREL_CORE_CONTRACT_ITEMS_H
#define AMBREL_CORE_CONTRACT_ITEMS_H

/* The version of the boundary protocol (buffers, value encoding, futures). */
#define AMBREL_CORE_CONTRACT_VERSION 30

/* clang-format off */
#define AMBREL_CORE_CONTRACT_ITEMS(X) \
  X(constructor_client_bind, "AmbrelClient.bind(secret_key: bytes) -> AmbrelClient throws AmbrelError") \
  X(constructor_host_bind, "AmbrelHost.bind(secret_key: bytes) -> AmbrelHost throws AmbrelError") \
  X(func_host_is_online, "host_is_online(host_key: bytes) -> bool throws AmbrelError") \
  X(func_invite_host, "invite_host(code: string) -> bytes throws AmbrelError") \
  X(func_is_invite_code, "is_invite_code(code: string) -> bool") \
  X(func_public_key, "public_key(secret_key: bytes) -> bytes throws AmbrelError") \
  X(func_retirement_statement, "retirement_statement(group_secret_key: bytes) -> bytes throws AmbrelError") \
  X(method_client_cancel_invite, "AmbrelClient.cancel_invite(host_key: bytes, group_secret_key: bytes, " \
    "code: string) throws AmbrelError") \
  X(method_client_close, "AmbrelClient.close()") \
  X(method_client_create_invite, "AmbrelClient.create_invite(host_key: bytes, group_secret_key: bytes, " \
    "code: string, ports: list<u16>, access_for: option<u64>) throws AmbrelError") \
  X(method_client_deliver_retirement, "AmbrelClient.deliver_retirement(host_key: bytes, statement: bytes) " \
    "throws AmbrelError") \
  X(method_client_id, "AmbrelClient.id() -> bytes") \
  X(method_client_inspect_invite, "AmbrelClient.inspect_invite(host_key: bytes, code: string) -> " \
    "InviteDetails throws AmbrelError") \
  X(method_client_open_media_session, "AmbrelClient.open_media_session(host_key: bytes, port: u16, " \
    "group_secret_key: bytes, flows: u8) -> MediaSession throws AmbrelError") \
  X(method_client_open_stream, "AmbrelClient.open_stream(host_key: bytes, port: u16, group_secret_key: " \
    "bytes) -> i32 throws AmbrelError") \
  X(method_client_path, "AmbrelClient.path(host_key: bytes) -> option<SessionPath> throws AmbrelError") \
  X(method_client_people, "AmbrelClient.people(host_key: bytes, group_secret_key: bytes) -> AmbrelPeople " \
    "throws AmbrelError") \
  X(method_client_redeem_invite, "AmbrelClient.redeem_invite(host_key: bytes, code: string, " \
    "group_secret_key: bytes, name: string) -> Redemption throws AmbrelError") \
  X(method_client_remove_guest, "AmbrelClient.remove_guest(host_key: bytes, group_secret_key: bytes, " \
    "guest_key: bytes) throws AmbrelError") \
  X(method_client_remove_invite, "AmbrelClient.remove_invite(host_key: bytes, group_secret_key: bytes, " \
    "invite_id: bytes) throws AmbrelError") \
  X(method_host_announce_here, "AmbrelHost.announce_here() throws AmbrelError") \
  X(method_host_announce_leaving, "AmbrelHost.announce_leaving() throws AmbrelError") \
  X(method_host_close, "AmbrelHost.close()") \
  X(method_host_guests_changed, "AmbrelHost.guests_changed() -> option<bytes>") \
  X(method_host_id, "AmbrelHost.id() -> bytes") \
  X(method_host_next_event, "AmbrelHost.next_event() -> option<HostEvent>") \
  X(method_host_online, "AmbrelHost.online()") \
  X(method_host_restore_guests, "AmbrelHost.restore_guests(kept: bytes)") \
  X(method_host_serve, "AmbrelHost.serve(ports: list<u16>, media_port: option<u16>, host_name: string)") \
  X(method_host_sessions_changed, "AmbrelHost.sessions_changed() -> option<list<OpenSession>>") \
  X(method_host_set_owner_groups, "AmbrelHost.set_owner_groups(groups: list<bytes>) throws AmbrelError")
/* clang-format on */

#endif
