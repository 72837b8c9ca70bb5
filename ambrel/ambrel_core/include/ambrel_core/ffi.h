/* The engine's C interface. Every compound value crosses as an EngineBuffer
 * that the engine allocates and releases; asynchronous operations return a
 * future handle that the caller polls with a continuation callback. */
#ifndef AMBREL_CORE_FFI_H
#define AMBREL_CORE_FFI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AMBREL_CORE_EXPORT __attribute__((visibility("default")))

typedef struct EngineBuffer {
  uint64_t capacity;
  uint64_t length;
  uint8_t* data;
} EngineBuffer;

typedef struct EngineForeignBytes {
  int32_t len;
  const uint8_t* data;
} EngineForeignBytes;

typedef struct EngineCallStatus {
  int8_t code; /* 0 success, 1 declared error, 2 unexpected failure, 3 cancelled */
  EngineBuffer error_buf;
} EngineCallStatus;

/* Poll codes: 0 ready, 1 poll again. May be called on any thread. */
typedef void (*EngineFutureContinuation)(uint64_t data, int8_t poll_code);

/* Buffers */
AMBREL_CORE_EXPORT EngineBuffer ambrel_core_buffer_from_bytes(EngineForeignBytes bytes, EngineCallStatus* status);
AMBREL_CORE_EXPORT void ambrel_core_buffer_free(EngineBuffer buffer, EngineCallStatus* status);

/* Futures, one set per result kind */
#define AMBREL_CORE_FUTURE_EXPORTS(kind, raw)                                                                  \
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

/* Contract */
AMBREL_CORE_EXPORT uint32_t ambrel_core_contract_version(void);
AMBREL_CORE_EXPORT uint16_t ambrel_core_checksum_constructor_client_bind(void);
AMBREL_CORE_EXPORT uint16_t ambrel_core_checksum_constructor_host_bind(void);
AMBREL_CORE_EXPORT uint16_t ambrel_core_checksum_func_host_is_online(void);
AMBREL_CORE_EXPORT uint16_t ambrel_core_checksum_func_invite_host(void);
AMBREL_CORE_EXPORT uint16_t ambrel_core_checksum_func_is_invite_code(void);
AMBREL_CORE_EXPORT uint16_t ambrel_core_checksum_func_public_key(void);
AMBREL_CORE_EXPORT uint16_t ambrel_core_checksum_func_retirement_statement(void);
AMBREL_CORE_EXPORT uint16_t ambrel_core_checksum_method_client_cancel_invite(void);
AMBREL_CORE_EXPORT uint16_t ambrel_core_checksum_method_client_close(void);
AMBREL_CORE_EXPORT uint16_t ambrel_core_checksum_method_client_create_invite(void);
AMBREL_CORE_EXPORT uint16_t ambrel_core_checksum_method_client_deliver_retirement(void);
AMBREL_CORE_EXPORT uint16_t ambrel_core_checksum_method_client_id(void);
AMBREL_CORE_EXPORT uint16_t ambrel_core_checksum_method_client_inspect_invite(void);
AMBREL_CORE_EXPORT uint16_t ambrel_core_checksum_method_client_open_media_session(void);
AMBREL_CORE_EXPORT uint16_t ambrel_core_checksum_method_client_open_stream(void);
AMBREL_CORE_EXPORT uint16_t ambrel_core_checksum_method_client_path(void);
AMBREL_CORE_EXPORT uint16_t ambrel_core_checksum_method_client_people(void);
AMBREL_CORE_EXPORT uint16_t ambrel_core_checksum_method_client_redeem_invite(void);
AMBREL_CORE_EXPORT uint16_t ambrel_core_checksum_method_client_remove_guest(void);
AMBREL_CORE_EXPORT uint16_t ambrel_core_checksum_method_client_remove_invite(void);
AMBREL_CORE_EXPORT uint16_t ambrel_core_checksum_method_host_announce_here(void);
AMBREL_CORE_EXPORT uint16_t ambrel_core_checksum_method_host_announce_leaving(void);
AMBREL_CORE_EXPORT uint16_t ambrel_core_checksum_method_host_close(void);
AMBREL_CORE_EXPORT uint16_t ambrel_core_checksum_method_host_guests_changed(void);
AMBREL_CORE_EXPORT uint16_t ambrel_core_checksum_method_host_id(void);
AMBREL_CORE_EXPORT uint16_t ambrel_core_checksum_method_host_next_event(void);
AMBREL_CORE_EXPORT uint16_t ambrel_core_checksum_method_host_online(void);
AMBREL_CORE_EXPORT uint16_t ambrel_core_checksum_method_host_restore_guests(void);
AMBREL_CORE_EXPORT uint16_t ambrel_core_checksum_method_host_serve(void);
AMBREL_CORE_EXPORT uint16_t ambrel_core_checksum_method_host_sessions_changed(void);
AMBREL_CORE_EXPORT uint16_t ambrel_core_checksum_method_host_set_owner_groups(void);

/* Handles */
AMBREL_CORE_EXPORT uint64_t ambrel_core_client_clone(uint64_t handle, EngineCallStatus* status);
AMBREL_CORE_EXPORT void ambrel_core_client_free(uint64_t handle, EngineCallStatus* status);
AMBREL_CORE_EXPORT uint64_t ambrel_core_host_clone(uint64_t handle, EngineCallStatus* status);
AMBREL_CORE_EXPORT void ambrel_core_host_free(uint64_t handle, EngineCallStatus* status);

/* Constructors and free functions */
AMBREL_CORE_EXPORT uint64_t ambrel_core_client_bind(EngineBuffer secret_key);
AMBREL_CORE_EXPORT uint64_t ambrel_core_host_bind(EngineBuffer secret_key);
AMBREL_CORE_EXPORT uint64_t ambrel_core_func_host_is_online(EngineBuffer host_key);
AMBREL_CORE_EXPORT uint64_t ambrel_core_func_invite_host(EngineBuffer code);
AMBREL_CORE_EXPORT EngineBuffer ambrel_core_func_public_key(EngineBuffer secret_key, EngineCallStatus* status);
AMBREL_CORE_EXPORT EngineBuffer ambrel_core_func_retirement_statement(EngineBuffer group_secret_key,
                                                                      EngineCallStatus* status);

/* AmbrelClient methods */
AMBREL_CORE_EXPORT uint64_t ambrel_core_client_cancel_invite(uint64_t self, EngineBuffer host_key,
                                                             EngineBuffer group_secret_key, EngineBuffer code);
AMBREL_CORE_EXPORT uint64_t ambrel_core_client_close(uint64_t self);
AMBREL_CORE_EXPORT uint64_t ambrel_core_client_create_invite(uint64_t self, EngineBuffer host_key,
                                                             EngineBuffer group_secret_key, EngineBuffer code,
                                                             EngineBuffer ports, EngineBuffer access_for);
AMBREL_CORE_EXPORT uint64_t ambrel_core_client_deliver_retirement(uint64_t self, EngineBuffer host_key,
                                                                  EngineBuffer statement);
AMBREL_CORE_EXPORT EngineBuffer ambrel_core_client_id(uint64_t self, EngineCallStatus* status);
AMBREL_CORE_EXPORT uint64_t ambrel_core_client_inspect_invite(uint64_t self, EngineBuffer host_key,
                                                              EngineBuffer code);
AMBREL_CORE_EXPORT uint64_t ambrel_core_client_open_media_session(uint64_t self, EngineBuffer host_key,
                                                                  uint16_t port, EngineBuffer group_secret_key,
                                                                  uint8_t flows);
AMBREL_CORE_EXPORT uint64_t ambrel_core_client_open_stream(uint64_t self, EngineBuffer host_key, uint16_t port,
                                                           EngineBuffer group_secret_key);
AMBREL_CORE_EXPORT EngineBuffer ambrel_core_client_path(uint64_t self, EngineBuffer host_key,
                                                        EngineCallStatus* status);
AMBREL_CORE_EXPORT uint64_t ambrel_core_client_people(uint64_t self, EngineBuffer host_key,
                                                      EngineBuffer group_secret_key);
AMBREL_CORE_EXPORT uint64_t ambrel_core_client_redeem_invite(uint64_t self, EngineBuffer host_key, EngineBuffer code,
                                                             EngineBuffer group_secret_key, EngineBuffer name);
AMBREL_CORE_EXPORT uint64_t ambrel_core_client_remove_guest(uint64_t self, EngineBuffer host_key,
                                                            EngineBuffer group_secret_key, EngineBuffer guest_key);
AMBREL_CORE_EXPORT uint64_t ambrel_core_client_remove_invite(uint64_t self, EngineBuffer host_key,
                                                             EngineBuffer group_secret_key, EngineBuffer invite_id);

/* AmbrelHost methods */
AMBREL_CORE_EXPORT uint64_t ambrel_core_host_announce_here(uint64_t self);
AMBREL_CORE_EXPORT uint64_t ambrel_core_host_announce_leaving(uint64_t self);
AMBREL_CORE_EXPORT uint64_t ambrel_core_host_close(uint64_t self);
AMBREL_CORE_EXPORT uint64_t ambrel_core_host_guests_changed(uint64_t self);
AMBREL_CORE_EXPORT EngineBuffer ambrel_core_host_id(uint64_t self, EngineCallStatus* status);
AMBREL_CORE_EXPORT uint64_t ambrel_core_host_next_event(uint64_t self);
AMBREL_CORE_EXPORT uint64_t ambrel_core_host_online(uint64_t self);
AMBREL_CORE_EXPORT void ambrel_core_host_restore_guests(uint64_t self, EngineBuffer kept, EngineCallStatus* status);
AMBREL_CORE_EXPORT uint64_t ambrel_core_host_serve(uint64_t self, EngineBuffer ports, EngineBuffer media_port,
                                                   EngineBuffer host_name);
AMBREL_CORE_EXPORT uint64_t ambrel_core_host_sessions_changed(uint64_t self);
AMBREL_CORE_EXPORT void ambrel_core_host_set_owner_groups(uint64_t self, EngineBuffer groups,
                                                          EngineCallStatus* status);

#ifdef __cplusplus
}
#endif

#endif
