// The exported operations: each lifts its arguments in declaration order and
// runs its operation, synchronously or as a future.
#include "admission.hpp"
#include "ambrel_core/ffi.h"
#include "export_call.hpp"
#include "objects.hpp"
#include "operations.hpp"

using namespace ambrel_core;
using namespace ambrel_core::ffi;

namespace {

std::optional<Key> key_of(const Bytes& b) {
  if (b.size() != 32) return std::nullopt;
  Key k;
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

std::uint64_t client_handle(std::shared_ptr<EngineCore> core) {
  return make_client(std::move(core));
}
std::uint64_t host_handle(std::shared_ptr<EngineCore> core) {
  return make_host(std::move(core));
}
std::int8_t boolean(bool b) {
  return b ? 1 : 0;
}
std::int32_t descriptor(std::int32_t fd) {
  return fd;
}
RawBuffer byte_string(const Bytes& b) {
  return lower_bytes(b);
}

// A synchronous method: its body gets the object, or null for a stale
// handle (it lifts its arguments either way, so their buffers are released).
template <class T, class Raw, class F>
Raw sync_method(std::uint64_t self, EngineCallStatus* status, F&& body) {
  auto object = Ref<T>::adopt(self);
  return sync_call<Raw>(status, [&]() -> CallResult<Raw> { return body(object ? &**object : nullptr); });
}

CallFailure stale_handle() {
  return CallFailure::panic(kStaleHandle);
}

// A synchronous method's argument; the buffer is released whatever happens.
template <class T, class F>
std::optional<T> sync_arg(ArgLift& args, std::string_view name, EngineBuffer b, F lift) {
  return args.take<T>(name, b, lift);
}

}  // namespace

extern "C" {

// --- constructors and free functions ---

uint64_t ambrel_core_client_bind(EngineBuffer secret_key) {
  ArgLift args;
  auto key = bytes_arg(args, "secret_key", secret_key);
  return async_call<std::uint64_t>(
      args, [&] { return lowered<std::uint64_t>(operations::bind_client(std::move(*key)), client_handle); });
}

uint64_t ambrel_core_host_bind(EngineBuffer secret_key) {
  ArgLift args;
  auto key = bytes_arg(args, "secret_key", secret_key);
  return async_call<std::uint64_t>(
      args, [&] { return lowered<std::uint64_t>(operations::bind_host(std::move(*key)), host_handle); });
}

uint64_t ambrel_core_func_host_is_online(EngineBuffer host_key) {
  ArgLift args;
  auto key = bytes_arg(args, "host_key", host_key);
  return async_call<std::int8_t>(
      args, [&] { return lowered<std::int8_t>(operations::host_is_online(std::move(*key)), boolean); });
}

uint64_t ambrel_core_func_invite_host(EngineBuffer code) {
  ArgLift args;
  auto text = text_arg(args, "code", code);
  return async_call<RawBuffer>(
      args, [&] { return lowered<RawBuffer>(operations::invite_host(std::move(*text)), byte_string); });
}

EngineBuffer ambrel_core_func_public_key(EngineBuffer secret_key, EngineCallStatus* status) {
  return sync_call<RawBuffer>(status,
                              [&]() -> CallResult<RawBuffer> {
                                ArgLift args;
                                auto key = sync_arg<Bytes>(args, "secret_key", secret_key, lift_bytes);
                                if (!args.ok()) return args.take_failure();
                                auto k = key_of(*key);
                                if (!k) return CallFailure::declared(AmbrelError::invalid_key());
                                return lower_bytes(admission::public_key(*k));
                              })
      .release();
}

EngineBuffer ambrel_core_func_retirement_statement(EngineBuffer group_secret_key, EngineCallStatus* status) {
  return sync_call<RawBuffer>(status,
                              [&]() -> CallResult<RawBuffer> {
                                ArgLift args;
                                auto key =
                                    sync_arg<Bytes>(args, "group_secret_key", group_secret_key, lift_bytes);
                                if (!args.ok()) return args.take_failure();
                                auto k = key_of(*key);
                                if (!k) return CallFailure::declared(AmbrelError::invalid_key());
                                return lower_bytes(admission::retirement_statement(*k));
                              })
      .release();
}

// --- AmbrelClient methods ---

uint64_t ambrel_core_client_cancel_invite(uint64_t self, EngineBuffer host_key, EngineBuffer group_secret_key,
                                          EngineBuffer code) {
  auto client = Ref<AmbrelClient>::adopt(self);
  ArgLift args;
  auto key = bytes_arg(args, "host_key", host_key);
  auto group = bytes_arg(args, "group_secret_key", group_secret_key);
  auto text = text_arg(args, "code", code);
  if (!client) return stale_handle_future<RawVoid>();
  return async_call<RawVoid>(args, [&] {
    return declared(operations::cancel_invite((*client)->shared_core(), std::move(*key), std::move(*group),
                                              std::move(*text)));
  });
}

uint64_t ambrel_core_client_close(uint64_t self) {
  auto client = Ref<AmbrelClient>::adopt(self);
  if (!client) return stale_handle_future<RawVoid>();
  return make_task_future<RawVoid>(undeclared(operations::close_client((*client)->shared_core())));
}

uint64_t ambrel_core_client_create_invite(uint64_t self, EngineBuffer host_key, EngineBuffer group_secret_key,
                                          EngineBuffer code, EngineBuffer ports, EngineBuffer access_for) {
  auto client = Ref<AmbrelClient>::adopt(self);
  ArgLift args;
  auto key = bytes_arg(args, "host_key", host_key);
  auto group = bytes_arg(args, "group_secret_key", group_secret_key);
  auto text = text_arg(args, "code", code);
  auto port_list = lift_async<Ports>(args, "ports", ports, lift_ports);
  auto access = lift_async<std::optional<std::uint64_t>>(args, "access_for", access_for, lift_optional_u64);
  if (!client) return stale_handle_future<RawVoid>();
  return async_call<RawVoid>(args, [&] {
    return declared(operations::create_invite((*client)->shared_core(), std::move(*key), std::move(*group),
                                              std::move(*text), std::move(*port_list), *access));
  });
}

uint64_t ambrel_core_client_deliver_retirement(uint64_t self, EngineBuffer host_key, EngineBuffer statement) {
  auto client = Ref<AmbrelClient>::adopt(self);
  ArgLift args;
  auto key = bytes_arg(args, "host_key", host_key);
  auto bytes = bytes_arg(args, "statement", statement);
  if (!client) return stale_handle_future<RawVoid>();
  return async_call<RawVoid>(args, [&] {
    return declared(
        operations::deliver_retirement((*client)->shared_core(), std::move(*key), std::move(*bytes)));
  });
}

EngineBuffer ambrel_core_client_id(uint64_t self, EngineCallStatus* status) {
  return sync_method<EngineObject, RawBuffer>(self, status,
                                              [](EngineObject* object) -> CallResult<RawBuffer> {
                                                if (object == nullptr) return stale_handle();
                                                return lower_bytes(object->core().public_key);
                                              })
      .release();
}

uint64_t ambrel_core_client_inspect_invite(uint64_t self, EngineBuffer host_key, EngineBuffer code) {
  auto client = Ref<AmbrelClient>::adopt(self);
  ArgLift args;
  auto key = bytes_arg(args, "host_key", host_key);
  auto text = text_arg(args, "code", code);
  if (!client) return stale_handle_future<RawBuffer>();
  return async_call<RawBuffer>(args, [&] {
    return lowered<RawBuffer>(
        operations::inspect_invite((*client)->shared_core(), std::move(*key), std::move(*text)),
        lower_invite_details);
  });
}

uint64_t ambrel_core_client_open_media_session(uint64_t self, EngineBuffer host_key, uint16_t port,
                                               EngineBuffer group_secret_key, uint8_t flows) {
  auto client = Ref<AmbrelClient>::adopt(self);
  ArgLift args;
  auto key = bytes_arg(args, "host_key", host_key);
  auto group = bytes_arg(args, "group_secret_key", group_secret_key);
  if (!client) return stale_handle_future<RawBuffer>();
  return async_call<RawBuffer>(args, [&] {
    return lowered<RawBuffer>(operations::open_media_session((*client)->shared_core(), std::move(*key), port,
                                                             std::move(*group), flows),
                              lower_media_session);
  });
}

uint64_t ambrel_core_client_open_stream(uint64_t self, EngineBuffer host_key, uint16_t port,
                                        EngineBuffer group_secret_key) {
  auto client = Ref<AmbrelClient>::adopt(self);
  ArgLift args;
  auto key = bytes_arg(args, "host_key", host_key);
  auto group = bytes_arg(args, "group_secret_key", group_secret_key);
  if (!client) return stale_handle_future<std::int32_t>();
  return async_call<std::int32_t>(args, [&] {
    return lowered<std::int32_t>(
        operations::open_stream((*client)->shared_core(), std::move(*key), port, std::move(*group)),
        descriptor);
  });
}

EngineBuffer ambrel_core_client_path(uint64_t self, EngineBuffer host_key, EngineCallStatus* status) {
  return sync_method<AmbrelClient, RawBuffer>(self, status,
                                              [&](AmbrelClient* client) -> CallResult<RawBuffer> {
                                                ArgLift args;
                                                auto key =
                                                    sync_arg<Bytes>(args, "host_key", host_key, lift_bytes);
                                                if (client == nullptr) return stale_handle();
                                                if (!args.ok()) return args.take_failure();
                                                auto path = operations::path(client->core(), *key);
                                                if (!path) return CallFailure::declared(path.error());
                                                return lower_optional_session_path(*path);
                                              })
      .release();
}

uint64_t ambrel_core_client_people(uint64_t self, EngineBuffer host_key, EngineBuffer group_secret_key) {
  auto client = Ref<AmbrelClient>::adopt(self);
  ArgLift args;
  auto key = bytes_arg(args, "host_key", host_key);
  auto group = bytes_arg(args, "group_secret_key", group_secret_key);
  if (!client) return stale_handle_future<RawBuffer>();
  return async_call<RawBuffer>(args, [&] {
    return lowered<RawBuffer>(
        operations::people((*client)->shared_core(), std::move(*key), std::move(*group)), lower_people);
  });
}

uint64_t ambrel_core_client_redeem_invite(uint64_t self, EngineBuffer host_key, EngineBuffer code,
                                          EngineBuffer group_secret_key, EngineBuffer name) {
  auto client = Ref<AmbrelClient>::adopt(self);
  ArgLift args;
  auto key = bytes_arg(args, "host_key", host_key);
  auto text = text_arg(args, "code", code);
  auto group = bytes_arg(args, "group_secret_key", group_secret_key);
  auto display_name = text_arg(args, "name", name);
  if (!client) return stale_handle_future<RawBuffer>();
  return async_call<RawBuffer>(args, [&] {
    return lowered<RawBuffer>(
        operations::redeem_invite((*client)->shared_core(), std::move(*key), std::move(*text),
                                  std::move(*group), std::move(*display_name)),
        lower_redemption);
  });
}

uint64_t ambrel_core_client_remove_guest(uint64_t self, EngineBuffer host_key, EngineBuffer group_secret_key,
                                         EngineBuffer guest_key) {
  auto client = Ref<AmbrelClient>::adopt(self);
  ArgLift args;
  auto key = bytes_arg(args, "host_key", host_key);
  auto group = bytes_arg(args, "group_secret_key", group_secret_key);
  auto guest = bytes_arg(args, "guest_key", guest_key);
  if (!client) return stale_handle_future<RawVoid>();
  return async_call<RawVoid>(args, [&] {
    return declared(operations::remove_guest((*client)->shared_core(), std::move(*key), std::move(*group),
                                             std::move(*guest)));
  });
}

uint64_t ambrel_core_client_remove_invite(uint64_t self, EngineBuffer host_key, EngineBuffer group_secret_key,
                                          EngineBuffer invite_id) {
  auto client = Ref<AmbrelClient>::adopt(self);
  ArgLift args;
  auto key = bytes_arg(args, "host_key", host_key);
  auto group = bytes_arg(args, "group_secret_key", group_secret_key);
  auto id = bytes_arg(args, "invite_id", invite_id);
  if (!client) return stale_handle_future<RawVoid>();
  return async_call<RawVoid>(args, [&] {
    return declared(operations::remove_invite((*client)->shared_core(), std::move(*key), std::move(*group),
                                              std::move(*id)));
  });
}

// --- AmbrelHost methods ---

uint64_t ambrel_core_host_announce_here(uint64_t self) {
  auto host = Ref<AmbrelHost>::adopt(self);
  if (!host) return stale_handle_future<RawVoid>();
  return make_task_future<RawVoid>(declared(operations::announce_here((*host)->shared_core())));
}

uint64_t ambrel_core_host_announce_leaving(uint64_t self) {
  auto host = Ref<AmbrelHost>::adopt(self);
  if (!host) return stale_handle_future<RawVoid>();
  return make_task_future<RawVoid>(declared(operations::announce_leaving((*host)->shared_core())));
}

uint64_t ambrel_core_host_close(uint64_t self) {
  auto host = Ref<AmbrelHost>::adopt(self);
  if (!host) return stale_handle_future<RawVoid>();
  return make_task_future<RawVoid>(undeclared(operations::close_host((*host)->shared_core())));
}

uint64_t ambrel_core_host_guests_changed(uint64_t self) {
  auto host = Ref<AmbrelHost>::adopt(self);
  if (!host) return stale_handle_future<RawBuffer>();
  return make_task_future<RawBuffer>(
      undeclared_value<RawBuffer>(guests_changed((*host)->shared_core()), lower_optional_bytes));
}

EngineBuffer ambrel_core_host_id(uint64_t self, EngineCallStatus* status) {
  return ambrel_core_client_id(self, status);
}

uint64_t ambrel_core_host_next_event(uint64_t self) {
  auto host = Ref<AmbrelHost>::adopt(self);
  if (!host) return stale_handle_future<RawBuffer>();
  return make_task_future<RawBuffer>(
      undeclared_value<RawBuffer>(next_event((*host)->shared_core()), lower_optional_host_event));
}

uint64_t ambrel_core_host_online(uint64_t self) {
  auto host = Ref<AmbrelHost>::adopt(self);
  if (!host) return stale_handle_future<RawVoid>();
  return make_task_future<RawVoid>(undeclared(operations::online((*host)->shared_core())));
}

uint64_t ambrel_core_host_reach(uint64_t self) {
  auto host = Ref<AmbrelHost>::adopt(self);
  if (!host) return stale_handle_future<RawBuffer>();
  return make_task_future<RawBuffer>(
      undeclared_value<RawBuffer>(operations::reach((*host)->shared_core()), lower_host_reach));
}

void ambrel_core_host_restore_guests(uint64_t self, EngineBuffer kept, EngineCallStatus* status) {
  sync_method<AmbrelHost, RawVoid>(self, status, [&](AmbrelHost* host) -> CallResult<RawVoid> {
    ArgLift args;
    auto bytes = sync_arg<Bytes>(args, "kept", kept, lift_bytes);
    if (host == nullptr) return stale_handle();
    if (!args.ok()) return args.take_failure();
    // A kept list that does not decode leaves the people the host holds.
    host->restore_guests(*bytes);
    return RawVoid{};
  });
}

uint64_t ambrel_core_host_serve(uint64_t self, EngineBuffer ports, EngineBuffer media_port,
                                EngineBuffer host_name) {
  auto host = Ref<AmbrelHost>::adopt(self);
  ArgLift args;
  auto port_list = lift_async<Ports>(args, "ports", ports, lift_ports);
  auto media = lift_async<std::optional<std::uint16_t>>(args, "media_port", media_port, lift_optional_u16);
  auto name = text_arg(args, "host_name", host_name);
  if (!host) return stale_handle_future<RawVoid>();
  return async_call<RawVoid>(args, [&] {
    return undeclared(
        operations::serve((*host)->shared_core(), std::move(*port_list), *media, std::move(*name)));
  });
}

uint64_t ambrel_core_host_sessions_changed(uint64_t self) {
  auto host = Ref<AmbrelHost>::adopt(self);
  if (!host) return stale_handle_future<RawBuffer>();
  return make_task_future<RawBuffer>(
      undeclared_value<RawBuffer>(sessions_changed((*host)->shared_core()), lower_open_sessions));
}

void ambrel_core_host_set_owner_groups(uint64_t self, EngineBuffer groups, EngineCallStatus* status) {
  sync_method<AmbrelHost, RawVoid>(self, status, [&](AmbrelHost* host) -> CallResult<RawVoid> {
    ArgLift args;
    auto list = sync_arg<std::vector<Bytes>>(args, "groups", groups, lift_list_of_bytes);
    if (host == nullptr) return stale_handle();
    if (!args.ok()) return args.take_failure();
    auto done = host->set_owner_groups(*list);
    if (!done) return CallFailure::declared(done.error());
    return RawVoid{};
  });
}

}  // extern "C"
