/* The engine's C interface.
 *
 * Conventions shared by every export below (each block says only what
 * differs):
 *
 * Buffers. Every compound value crosses as an EngineBuffer that the engine
 * allocates and releases. A buffer passed as an argument is taken over by the
 * engine, which releases it after reading it, whether the call succeeds or
 * fails; the caller must not touch it again. A buffer the engine returns
 * (a result, or the error buffer of a status record) belongs to the caller
 * until it hands it back with ambrel_core_buffer_free. Argument encodings:
 * "bytes" is a signed 32-bit big-endian count and the bytes; "text" is the
 * buffer's bytes alone, taken as they are (the engine does not check that
 * they are UTF-8, so a text argument never fails to be read; an operation
 * that cannot use a text that is not UTF-8 says what it answers); lists are a
 * count and their elements; an optional is a tag byte (0 absent, 1 present)
 * and the value.
 *
 * Status records. A synchronous export takes an EngineCallStatus* last; the
 * caller makes it with code 0 and an all-zero buffer. The engine writes it
 * only on failure: code 1 with the encoded AmbrelError (exports that declare
 * it), code 2 with a UTF-8 message (an unexpected failure, an argument that
 * could not be read: "Failed to convert arg '<name>':" and the reason, or a
 * stale handle). The result is then the kind's default (zero, or the buffer
 * {0, 0, NULL}).
 *
 * Handles. An object handle (AmbrelClient, AmbrelHost) or a future handle is
 * an unsigned 64-bit value that only the engine interprets; each one the
 * caller holds owns one reference. Every method export consumes the reference
 * of the handle it is given, so the caller passes a fresh one
 * (ambrel_core_client_clone / ambrel_core_host_clone) on every call. A
 * handle must not be used once the reference it stands for is released (by a
 * method call, a free export or, for a future, its free). Handles are
 * addresses, so the engine can refuse only a handle at whose address no
 * engine object of the expected kind lives (its object gone, or never made
 * by the engine): synchronous exports then report code 2 with the
 * stale-handle message, asynchronous ones return a future that completes with
 * it, and the handle is never dereferenced. A handle used after its release
 * names whatever lives at that address: the same object while other
 * references keep it alive (the caller's other clones of an object; the
 * waiting operation of a freed future), or a newer object that took the
 * address. The call then acts on that object, and a call that consumes a
 * reference (a method, an object's free) consumes one of its. Looking a
 * handle up and taking its reference is one step, so a handle whose object
 * is being destroyed by another thread is refused, never revived.
 *
 * Futures. An asynchronous export returns a future handle at once and never
 * fails; failures (argument errors included) are reported when the future is
 * completed. The caller polls the future with a continuation callback until
 * it is called with 0, then completes it once and frees it once. The first
 * poll runs the operation on the polling thread until it has to wait; an
 * operation that needs no waiting calls back 0 before that poll returns.
 *
 * Threads. Every export may be called from any thread, also on the same
 * object at the same time, and runs on the calling thread; the engine's own
 * tasks run on its runtime thread. Continuation callbacks run on the polling
 * thread or on the runtime thread, never while the engine holds a lock. */
#ifndef AMBREL_CORE_FFI_H
#define AMBREL_CORE_FFI_H

#include <stdint.h>

#include "ambrel_core/contract_items.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AMBREL_CORE_EXPORT __attribute__((visibility("default")))

/* A byte buffer. length <= capacity; data is null only when both are 0. An
 * empty buffer made by the engine has a placeholder data pointer that is
 * never read. */
typedef struct EngineBuffer {
  uint64_t capacity;
  uint64_t length;
  uint8_t* data;
} EngineBuffer;

/* A view of bytes that the caller owns (the argument of
 * ambrel_core_buffer_from_bytes). */
typedef struct EngineForeignBytes {
  int32_t len;
  const uint8_t* data;
} EngineForeignBytes;

typedef struct EngineCallStatus {
  int8_t code; /* 0 success, 1 declared error, 2 unexpected failure, 3 cancelled */
  EngineBuffer error_buf;
} EngineCallStatus;

/* The continuation of a future: called with the caller's data and the poll
 * code, 0 (ready: complete the future) or 1 (poll again). May be called on
 * any thread, and before the poll that handed it over has returned. */
typedef void (*EngineFutureContinuation)(uint64_t data, int8_t poll_code);

/* ---- Buffers ---- */

/* A new engine buffer holding a copy of the viewed bytes (capacity and length
 * equal to bytes.len). The view stays the caller's. Length 0 gives an empty
 * buffer. Code 2 for a negative length ("bytes length negative or
 * overflowed") or a null pointer with a non-zero length. */
AMBREL_CORE_EXPORT EngineBuffer ambrel_core_buffer_from_bytes(EngineForeignBytes bytes,
                                                              EngineCallStatus* status);

/* Hands a buffer back to the engine. A buffer whose length exceeds its
 * capacity, or whose null data comes with a non-zero size, is refused with
 * code 2 and nothing is released; {0, 0, NULL} is accepted and does nothing. */
AMBREL_CORE_EXPORT void ambrel_core_buffer_free(EngineBuffer buffer, EngineCallStatus* status);

/* ---- Futures, one set per result kind ----
 *
 * poll: drives the future once, or arranges for `callback` to be called when
 *   it should be polled again. A stale handle is called back with 0 at once.
 * complete: takes the result: the value, with the status untouched; or the
 *   kind's default with code 1 or 2 and its buffer; or code 3 and an empty
 *   buffer when the future holds no result (completed before it reported 0,
 *   or a second time). A stale handle gives code 2.
 * free: cancels the future (a callback still waiting is called with 0),
 *   drops the operation and any result, and releases the handle's reference.
 *   The handle must not be used again. A handle whose future is gone is
 *   ignored, and so is a second free while the future still lives; a free
 *   of a handle whose address a newer future took frees that newer future.
 * Result kinds: i32 (socket descriptors), i8 (Booleans, 1 true), buffer,
 * u64 (object handles of constructors, each owning one reference), void. */
#define AMBREL_CORE_FUTURE_EXPORTS(kind, raw)                                                                \
  AMBREL_CORE_EXPORT void ambrel_core_future_poll_##kind(uint64_t handle, EngineFutureContinuation callback, \
                                                         uint64_t data);                                     \
  AMBREL_CORE_EXPORT raw ambrel_core_future_complete_##kind(uint64_t handle, EngineCallStatus* status);      \
  AMBREL_CORE_EXPORT void ambrel_core_future_free_##kind(uint64_t handle);
AMBREL_CORE_FUTURE_EXPORTS(i32, int32_t)
AMBREL_CORE_FUTURE_EXPORTS(i8, int8_t)
AMBREL_CORE_FUTURE_EXPORTS(buffer, EngineBuffer)
AMBREL_CORE_FUTURE_EXPORTS(u64, uint64_t)
AMBREL_CORE_FUTURE_EXPORTS(void, void)
#undef AMBREL_CORE_FUTURE_EXPORTS

/* ---- Contract ----
 *
 * The boundary protocol's version (AMBREL_CORE_CONTRACT_VERSION), and one
 * checksum per interface item of contract_items.h
 * (ambrel_core_checksum_<name>). No arguments, cannot fail, constant for the
 * life of the program. */
AMBREL_CORE_EXPORT uint32_t ambrel_core_contract_version(void);
#define AMBREL_CORE_DECLARE_CHECKSUM(name, signature) \
  AMBREL_CORE_EXPORT uint16_t ambrel_core_checksum_##name(void);
AMBREL_CORE_CONTRACT_ITEMS(AMBREL_CORE_DECLARE_CHECKSUM)
#undef AMBREL_CORE_DECLARE_CHECKSUM

/* ---- Handles ---- */

/* Adds one reference to a client or host object and returns the same handle
 * (which then stands for the new reference). The given reference stays the
 * caller's. Code 2 for a stale handle (the result is then 0). */
AMBREL_CORE_EXPORT uint64_t ambrel_core_client_clone(uint64_t handle, EngineCallStatus* status);
AMBREL_CORE_EXPORT uint64_t ambrel_core_host_clone(uint64_t handle, EngineCallStatus* status);

/* Releases the reference `handle` stands for; the last one destroys the
 * object. Code 2 for a stale handle. */
AMBREL_CORE_EXPORT void ambrel_core_client_free(uint64_t handle, EngineCallStatus* status);
AMBREL_CORE_EXPORT void ambrel_core_host_free(uint64_t handle, EngineCallStatus* status);

/* ---- Constructors and free functions ---- */

/* Binds a client (or host) object for a 32-byte secret key (`secret_key`,
 * bytes). Async, u64: the new object's handle, owning one reference.
 * Declared errors: InvalidKey (not 32 bytes), Bind. */
AMBREL_CORE_EXPORT uint64_t ambrel_core_client_bind(EngineBuffer secret_key);
AMBREL_CORE_EXPORT uint64_t ambrel_core_host_bind(EngineBuffer secret_key);

/* Whether the host whose public key is `host_key` (bytes) has a fresh
 * presence record naming a relay. Async, i8 (1 online). Declared error:
 * InvalidKey (not 32 bytes, or not a public key); every other problem reads
 * as not online. */
AMBREL_CORE_EXPORT uint64_t ambrel_core_func_host_is_online(EngineBuffer host_key);

/* The public key (bytes, 32) of the host that holds the invite of `code`
 * (text). Async, buffer. Declared errors: Refused Invalid (no code, text
 * that is not UTF-8 included), Refused NotFound (no note for it). */
AMBREL_CORE_EXPORT uint64_t ambrel_core_func_invite_host(EngineBuffer code);

/* The Ed25519 public key (bytes, 32) of the seed `secret_key` (bytes). Sync.
 * Declared error: InvalidKey (not 32 bytes). */
AMBREL_CORE_EXPORT EngineBuffer ambrel_core_func_public_key(EngineBuffer secret_key,
                                                            EngineCallStatus* status);

/* The 96-byte retirement statement (bytes) of the group whose secret key is
 * `group_secret_key` (bytes): its public key, then its signature over the
 * retirement label and that key. Sync. Declared error: InvalidKey. */
AMBREL_CORE_EXPORT EngineBuffer ambrel_core_func_retirement_statement(EngineBuffer group_secret_key,
                                                                      EngineCallStatus* status);

/* ---- AmbrelClient methods ----
 * `self` is a client handle; the call consumes its reference (an async
 * method keeps it until its future is done). Bytes arguments named *_key are
 * 32-byte keys; a wrong length is InvalidKey. */

/* Withdraws the pending invite of `code` (text) on the host `host_key`, as
 * the owner group of `group_secret_key`. Async, void. Declared errors:
 * InvalidKey, Refused, Connect, Stream. */
AMBREL_CORE_EXPORT uint64_t ambrel_core_client_cancel_invite(uint64_t self, EngineBuffer host_key,
                                                             EngineBuffer group_secret_key,
                                                             EngineBuffer code);

/* Closes the client's endpoint. Async, void. No declared error. */
AMBREL_CORE_EXPORT uint64_t ambrel_core_client_close(uint64_t self);

/* Asks the host `host_key` to create the invite of `code` (text) for
 * `ports` (list of u16) with `access_for` (optional u64 seconds; absent:
 * until removed), as the owner group of `group_secret_key`, and waits a short
 * while for its note. Async, void. Declared errors: InvalidKey, Refused,
 * Connect, Stream. */
AMBREL_CORE_EXPORT uint64_t ambrel_core_client_create_invite(uint64_t self, EngineBuffer host_key,
                                                             EngineBuffer group_secret_key, EngineBuffer code,
                                                             EngineBuffer ports, EngineBuffer access_for);

/* Delivers a retirement `statement` (bytes, 96) to the host `host_key`.
 * Async, void. Declared errors: InvalidKey, Refused, Connect, Stream. */
AMBREL_CORE_EXPORT uint64_t ambrel_core_client_deliver_retirement(uint64_t self, EngineBuffer host_key,
                                                                  EngineBuffer statement);

/* The client's endpoint public key (bytes, 32). Sync. No declared error
 * (code 2 for a stale handle). Takes client and host handles alike. */
AMBREL_CORE_EXPORT EngineBuffer ambrel_core_client_id(uint64_t self, EngineCallStatus* status);

/* What the invite of `code` (text) on the host `host_key` offers. Async,
 * buffer: InviteDetails. Declared errors: InvalidKey, Refused, Connect,
 * Stream. */
AMBREL_CORE_EXPORT uint64_t ambrel_core_client_inspect_invite(uint64_t self, EngineBuffer host_key,
                                                              EngineBuffer code);

/* Opens a media session to `port` on the host `host_key` with `flows`
 * (1 to 3) datagram flows, as the group of `group_secret_key`. Async, buffer:
 * MediaSession; its descriptors belong to the caller. Declared errors:
 * InvalidKey, MediaUnavailable, Connect, Stream, Socket.
 * Socket descriptors the engine hands out are Unix sockets whose other end
 * the engine may close at any time; Linux has no per-socket guard against
 * SIGPIPE, so write them with send(..., MSG_NOSIGNAL) or ignore SIGPIPE. */
AMBREL_CORE_EXPORT uint64_t ambrel_core_client_open_media_session(uint64_t self, EngineBuffer host_key,
                                                                  uint16_t port,
                                                                  EngineBuffer group_secret_key,
                                                                  uint8_t flows);

/* Opens a stream to `port` on the host `host_key` as the group of
 * `group_secret_key`. Async, i32: a socket descriptor that belongs to the
 * caller. Declared errors: InvalidKey, Connect, Stream, Socket. */
AMBREL_CORE_EXPORT uint64_t ambrel_core_client_open_stream(uint64_t self, EngineBuffer host_key,
                                                           uint16_t port, EngineBuffer group_secret_key);

/* The kind of path of the client's sessions to the host `host_key`. Sync,
 * buffer: optional SessionPath (absent without a session that has a path).
 * Declared error: InvalidKey (not 32 bytes, or not a public key). */
AMBREL_CORE_EXPORT EngineBuffer ambrel_core_client_path(uint64_t self, EngineBuffer host_key,
                                                        EngineCallStatus* status);

/* The guests and pending invites of the host `host_key`, as the owner group
 * of `group_secret_key`. Async, buffer: AmbrelPeople. Declared errors:
 * InvalidKey, Refused, Connect, Stream. */
AMBREL_CORE_EXPORT uint64_t ambrel_core_client_people(uint64_t self, EngineBuffer host_key,
                                                      EngineBuffer group_secret_key);

/* Redeems the invite of `code` (text) on the host `host_key` for the group of
 * `group_secret_key`, under the display name `name` (text). Async, buffer:
 * Redemption. Declared errors: InvalidKey, Refused, Connect, Stream. A
 * `name` that is not UTF-8 is Refused Invalid before anything is dialled:
 * the host takes such a request for a malformed one. */
AMBREL_CORE_EXPORT uint64_t ambrel_core_client_redeem_invite(uint64_t self, EngineBuffer host_key,
                                                             EngineBuffer code, EngineBuffer group_secret_key,
                                                             EngineBuffer name);

/* Removes the guest group `guest_key` from the host `host_key`, as the owner
 * group of `group_secret_key`. Async, void. Declared errors: InvalidKey,
 * Refused, Connect, Stream. */
AMBREL_CORE_EXPORT uint64_t ambrel_core_client_remove_guest(uint64_t self, EngineBuffer host_key,
                                                            EngineBuffer group_secret_key,
                                                            EngineBuffer guest_key);

/* Removes the pending invite `invite_id` (bytes, 32) from the host
 * `host_key`, as the owner group of `group_secret_key`. Async, void.
 * Declared errors: InvalidKey, Refused, Connect, Stream. */
AMBREL_CORE_EXPORT uint64_t ambrel_core_client_remove_invite(uint64_t self, EngineBuffer host_key,
                                                             EngineBuffer group_secret_key,
                                                             EngineBuffer invite_id);

/* ---- AmbrelHost methods ----
 * `self` is a host handle; the call consumes its reference (an async method
 * keeps it until its future is done). */

/* Publishes a presence record naming the host's home relay. Async, void.
 * Declared error: Publish ("no home relay yet" without one). */
AMBREL_CORE_EXPORT uint64_t ambrel_core_host_announce_here(uint64_t self);

/* Publishes a presence record saying the host is leaving. Async, void.
 * Declared error: Publish. */
AMBREL_CORE_EXPORT uint64_t ambrel_core_host_announce_leaving(uint64_t self);

/* Closes the host's endpoint; every waiting host operation then answers
 * absent. Async, void. No declared error. */
AMBREL_CORE_EXPORT uint64_t ambrel_core_host_close(uint64_t self);

/* Waits for a change of the host's people. Async, buffer: optional bytes,
 * the kept guest list (absent once closed). One call at a time is served. No
 * declared error. */
AMBREL_CORE_EXPORT uint64_t ambrel_core_host_guests_changed(uint64_t self);

/* The host's endpoint public key (bytes, 32). Sync. No declared error (code
 * 2 for a stale handle). Takes client and host handles alike. */
AMBREL_CORE_EXPORT EngineBuffer ambrel_core_host_id(uint64_t self, EngineCallStatus* status);

/* Waits for the next host event. Async, buffer: optional HostEvent (absent
 * once closed). No declared error. */
AMBREL_CORE_EXPORT uint64_t ambrel_core_host_next_event(uint64_t self);

/* Waits until the host's endpoint counts itself online: its home relay has
 * accepted a relay connection. Async, void. No declared error. */
AMBREL_CORE_EXPORT uint64_t ambrel_core_host_online(uint64_t self);

/* Replaces the host's guests and pending invites with the kept guest list
 * `kept` (bytes); a list that does not decode changes nothing. Sync, void.
 * No declared error (code 2 when `kept` cannot be read). */
AMBREL_CORE_EXPORT void ambrel_core_host_restore_guests(uint64_t self, EngineBuffer kept,
                                                        EngineCallStatus* status);

/* Serves `ports` (list of u16) with `media_port` (optional u16) under the
 * display name `host_name` (text) until the endpoint closes. The name is
 * cleaned first (control and direction characters dropped, each sequence
 * that is not UTF-8 turned into U+FFFD, at most 64 characters). Async, void.
 * No declared error. */
AMBREL_CORE_EXPORT uint64_t ambrel_core_host_serve(uint64_t self, EngineBuffer ports, EngineBuffer media_port,
                                                   EngineBuffer host_name);

/* Waits for a change of the open sessions. Async, buffer: optional list of
 * OpenSession (absent once closed). One call at a time is served. No
 * declared error. */
AMBREL_CORE_EXPORT uint64_t ambrel_core_host_sessions_changed(uint64_t self);

/* Replaces the host's owner groups with `groups` (list of bytes, each 32).
 * Sync, void. Declared error: InvalidKey (an element of another length; the
 * owner groups stay as they were). */
AMBREL_CORE_EXPORT void ambrel_core_host_set_owner_groups(uint64_t self, EngineBuffer groups,
                                                          EngineCallStatus* status);

/* ---- Additions of this system, outside the versioned contract ----
 *
 * These exports are no interface items: they have no checksum, and the
 * contract version does not cover them. An application that calls one links
 * it by name, so an engine without it fails to load instead of answering
 * otherwise. Each keeps the conventions above. */

/* What keeps other computers from reaching the host now, in words. Async,
 * buffer: two optional texts (tag byte, then count and UTF-8 bytes), in
 * order the relay's problem and the discovery relay's; each is absent while
 * nothing keeps others out that way. No declared error (code 2 for an
 * object without a peer endpoint). */
AMBREL_CORE_EXPORT uint64_t ambrel_core_host_reach(uint64_t self);

#ifdef __cplusplus
}
#endif

#endif
