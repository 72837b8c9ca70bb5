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

// Checks the length only, not whether the bytes form a valid key. The check must precede the copy,
// which writes as many bytes as `b` holds into the fixed-size key.
std::optional<Key> key_of(const Bytes& b) {
  if (b.size() != 32) return std::nullopt;
  Key k;
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// Passed to lowered() as the last step of a bind: a core that was bound becomes the 64-bit handle
// the caller keeps.
std::uint64_t client_handle(std::shared_ptr<EngineCore> core) {
  return make_client(std::move(core));
}
std::uint64_t host_handle(std::shared_ptr<EngineCore> core) {
  return make_host(std::move(core));
}
// The raw result type of a boolean export is an 8-bit integer, 1 for true and 0 for false.
std::int8_t boolean(bool b) {
  return b ? 1 : 0;
}
// Changes nothing; lowered() needs a lowering function even where the value is already in its raw
// form.
std::int32_t descriptor(std::int32_t fd) {
  return fd;
}
// Fixes the argument type to Bytes, so that it can be handed to lowered() by name; elsewhere
// lower_bytes also gets a Key.
RawBuffer byte_string(const Bytes& b) {
  return lower_bytes(b);
}

// A synchronous method: its body gets the object, or null for a stale
// handle (it lifts its arguments either way, so their buffers are released).
template <class T, class Raw, class F>
Raw sync_method(std::uint64_t self, EngineCallStatus* status, F&& body) {
  // The adopted reference is a local of this call, so the object lives until the body has
  // returned. The body gets a plain pointer and must not keep it.
  auto object = Ref<T>::adopt(self);
  return sync_call<Raw>(status, [&]() -> CallResult<Raw> { return body(object ? &**object : nullptr); });
}

// A panic rather than a declared error, so a stale handle does not look like an AmbrelError. It
// carries the same message as the one method_future() gives.
CallFailure stale_handle() {
  return CallFailure::panic(kStaleHandle);
}

// A synchronous method's argument; the buffer is released whatever happens.
template <class T, class F>
std::optional<T> sync_arg(ArgLift& args, std::string_view name, EngineBuffer b, F lift) {
  // A BufferViolation is not caught here, unlike in lift_async(): it travels up to sync_call(),
  // which writes it to the status record instead of stopping the process.
  return args.take<T>(name, b, lift);
}

// The bodies of the asynchronous exports: plain lambdas that return the call of a named
// coroutine, as docs/compiler-notes.md, "A coroutine lambda inside an `extern "C"` function does
// not assemble", asks.

}  // namespace

extern "C" {

// --- constructors and free functions ---

uint64_t ambrel_core_client_bind(EngineBuffer secret_key) {
  // The lambda is called on this thread, and only if the key was lifted; otherwise the future is
  // ready at once with the lift failure and nothing is bound. A bound core goes through
  // client_handle, an error becomes the call's declared error.
  return function_future<std::uint64_t>(
      [](Bytes key) { return lowered<std::uint64_t>(operations::bind_client(std::move(key)), client_handle); },
      bytes_arg("secret_key", secret_key));
}

// Takes the same path as the client's bind, but host_handle wraps the core as a host, which is
// what the ambrel_core_host_ methods adopt.
uint64_t ambrel_core_host_bind(EngineBuffer secret_key) {
  return function_future<std::uint64_t>(
      [](Bytes key) { return lowered<std::uint64_t>(operations::bind_host(std::move(key)), host_handle); },
      bytes_arg("secret_key", secret_key));
}

// An error of the operation is reported as a declared error, so a 0 means that the operation
// itself answered false.
uint64_t ambrel_core_func_host_is_online(EngineBuffer host_key) {
  return function_future<std::int8_t>(
      [](Bytes key) { return lowered<std::int8_t>(operations::host_is_online(std::move(key)), boolean); },
      bytes_arg("host_key", host_key));
}

// The code is lifted as text, so a buffer that does not lift fails the future before invite_host()
// is called.
uint64_t ambrel_core_func_invite_host(EngineBuffer code) {
  return function_future<RawBuffer>(
      [](std::string text) { return lowered<RawBuffer>(operations::invite_host(std::move(text)), byte_string); },
      text_arg("code", code));
}

EngineBuffer ambrel_core_func_public_key(EngineBuffer secret_key, EngineCallStatus* status) {
  // The RawBuffer owns its bytes until release() hands them to the caller. After a failure a
  // default RawBuffer is released, and the status record tells what happened.
  return sync_call<RawBuffer>(status,
                              [&]() -> CallResult<RawBuffer> {
                                ArgLift args;
                                auto key = sync_arg<Bytes>(args, "secret_key", secret_key, lift_bytes);
                                // Must come before `*key`: a failed lift leaves the optional
                                // empty.
                                if (!args.ok()) return args.take_failure();
                                auto k = key_of(*key);
                                // A key of 31 or 33 bytes ends here as the declared InvalidKey,
                                // not as a lift failure.
                                if (!k) return CallFailure::declared(AmbrelError::invalid_key());
                                return lower_bytes(admission::public_key(*k));
                              })
      .release();
}

// Follows the same steps as ambrel_core_func_public_key(): lift, check for a failed lift, check
// the length, then compute. Nothing is computed from a key of the wrong length.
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
  // The lambda's pack is the object's core followed by the lifted arguments in the order listed
  // here, which must match the parameters of the operation. Both keys are Bytes, so swapping them
  // would still compile and hand each to the wrong parameter.
  return method_future<AmbrelClient, RawVoid>(
      self, [](auto... a) { return declared(operations::cancel_invite(std::move(a)...)); },
      bytes_arg("host_key", host_key), bytes_arg("group_secret_key", group_secret_key), text_arg("code", code));
}

// With no arguments to lift, the pack holds only the core. The operation has no declared error, so
// a failure of it can reach the caller only as an exception caught by the future.
uint64_t ambrel_core_client_close(uint64_t self) {
  return method_future<AmbrelClient, RawVoid>(
      self, [](auto... a) { return undeclared(operations::close_client(std::move(a)...)); });
}

// `access_for` is lifted as an optional, so an absent value reaches create_invite() as nullopt and
// stays distinct from 0.
uint64_t ambrel_core_client_create_invite(uint64_t self, EngineBuffer host_key, EngineBuffer group_secret_key,
                                          EngineBuffer code, EngineBuffer ports, EngineBuffer access_for) {
  return method_future<AmbrelClient, RawVoid>(
      self, [](auto... a) { return declared(operations::create_invite(std::move(a)...)); },
      bytes_arg("host_key", host_key), bytes_arg("group_secret_key", group_secret_key), text_arg("code", code),
      ports_arg("ports", ports), optional_u64_arg("access_for", access_for));
}

// Host key and statement are both Bytes, so their order is not checked by the compiler. The
// statement's length is not checked here either; it is passed on as lifted.
uint64_t ambrel_core_client_deliver_retirement(uint64_t self, EngineBuffer host_key, EngineBuffer statement) {
  return method_future<AmbrelClient, RawVoid>(
      self, [](auto... a) { return declared(operations::deliver_retirement(std::move(a)...)); },
      bytes_arg("host_key", host_key), bytes_arg("statement", statement));
}

// Adopts the handle as EngineObject instead of AmbrelClient, because ambrel_core_host_id()
// forwards its host handles here. Narrowing the type would break that export.
EngineBuffer ambrel_core_client_id(uint64_t self, EngineCallStatus* status) {
  return sync_method<EngineObject, RawBuffer>(self, status,
                                              [](EngineObject* object) -> CallResult<RawBuffer> {
                                                if (object == nullptr) return stale_handle();
                                                // Read without a lock: public_key is const and set
                                                // when the core is made.
                                                return lower_bytes(object->core().public_key);
                                              })
      .release();
}

// A successful result is lowered by lower_invite_details into one buffer; a declared error takes
// the failure path, and no buffer is built.
uint64_t ambrel_core_client_inspect_invite(uint64_t self, EngineBuffer host_key, EngineBuffer code) {
  return method_future<AmbrelClient, RawBuffer>(
      self,
      [](auto... a) {
        return lowered<RawBuffer>(operations::inspect_invite(std::move(a)...), lower_invite_details);
      },
      bytes_arg("host_key", host_key), text_arg("code", code));
}

// Port and flow count travel as plain integers, which own no buffer and cannot fail to lift. They
// still hold their place in the pack: core, host key, port, group secret key, flows.
uint64_t ambrel_core_client_open_media_session(uint64_t self, EngineBuffer host_key, uint16_t port,
                                               EngineBuffer group_secret_key, uint8_t flows) {
  return method_future<AmbrelClient, RawBuffer>(
      self,
      [](auto... a) {
        return lowered<RawBuffer>(operations::open_media_session(std::move(a)...), lower_media_session);
      },
      bytes_arg("host_key", host_key), plain_arg(port), bytes_arg("group_secret_key", group_secret_key),
      plain_arg(flows));
}

// The raw result is the descriptor's number. A failed call is reported as a failure of the future,
// not as a negative descriptor.
uint64_t ambrel_core_client_open_stream(uint64_t self, EngineBuffer host_key, uint16_t port,
                                        EngineBuffer group_secret_key) {
  return method_future<AmbrelClient, std::int32_t>(
      self, [](auto... a) { return lowered<std::int32_t>(operations::open_stream(std::move(a)...), descriptor); },
      bytes_arg("host_key", host_key), plain_arg(port), bytes_arg("group_secret_key", group_secret_key));
}

EngineBuffer ambrel_core_client_path(uint64_t self, EngineBuffer host_key, EngineCallStatus* status) {
  return sync_method<AmbrelClient, RawBuffer>(self, status,
                                              [&](AmbrelClient* client) -> CallResult<RawBuffer> {
                                                ArgLift args;
                                                // Lifted before the handle is checked, so that the
                                                // buffer is also released for a stale handle. If
                                                // both are bad, the stale handle is the one
                                                // reported.
                                                auto key =
                                                    sync_arg<Bytes>(args, "host_key", host_key, lift_bytes);
                                                if (client == nullptr) return stale_handle();
                                                if (!args.ok()) return args.take_failure();
                                                auto path = operations::path(client->core(), *key);
                                                if (!path) return CallFailure::declared(path.error());
                                                // The result has two layers: an error was returned
                                                // above, while an absent path is a success and is
                                                // lowered as an empty optional.
                                                return lower_optional_session_path(*path);
                                              })
      .release();
}

// Needs the host key first and the group's secret key second, as in the other calls that pass
// both, since the types would not reveal a swap.
uint64_t ambrel_core_client_people(uint64_t self, EngineBuffer host_key, EngineBuffer group_secret_key) {
  return method_future<AmbrelClient, RawBuffer>(
      self, [](auto... a) { return lowered<RawBuffer>(operations::people(std::move(a)...), lower_people); },
      bytes_arg("host_key", host_key), bytes_arg("group_secret_key", group_secret_key));
}

// Here the code stands between the two keys and the name comes last. Code and name are both text,
// so exchanging them would compile as well.
uint64_t ambrel_core_client_redeem_invite(uint64_t self, EngineBuffer host_key, EngineBuffer code,
                                          EngineBuffer group_secret_key, EngineBuffer name) {
  return method_future<AmbrelClient, RawBuffer>(
      self,
      [](auto... a) { return lowered<RawBuffer>(operations::redeem_invite(std::move(a)...), lower_redemption); },
      bytes_arg("host_key", host_key), text_arg("code", code), bytes_arg("group_secret_key", group_secret_key),
      text_arg("name", name));
}

// Three Bytes arguments follow one another: host, acting group's secret, then the guest to remove.
// Only their order tells them apart.
uint64_t ambrel_core_client_remove_guest(uint64_t self, EngineBuffer host_key, EngineBuffer group_secret_key,
                                         EngineBuffer guest_key) {
  return method_future<AmbrelClient, RawVoid>(
      self, [](auto... a) { return declared(operations::remove_guest(std::move(a)...)); },
      bytes_arg("host_key", host_key), bytes_arg("group_secret_key", group_secret_key),
      bytes_arg("guest_key", guest_key));
}

// The invite is named by its id, lifted as bytes, whereas ambrel_core_client_cancel_invite() takes
// the code as text.
uint64_t ambrel_core_client_remove_invite(uint64_t self, EngineBuffer host_key, EngineBuffer group_secret_key,
                                          EngineBuffer invite_id) {
  return method_future<AmbrelClient, RawVoid>(
      self, [](auto... a) { return declared(operations::remove_invite(std::move(a)...)); },
      bytes_arg("host_key", host_key), bytes_arg("group_secret_key", group_secret_key),
      bytes_arg("invite_id", invite_id));
}

// --- AmbrelHost methods ---

uint64_t ambrel_core_host_announce_here(uint64_t self) {
  // The handle's reference is taken over by this call, as in every method here, and the core is
  // passed on as a shared pointer that keeps it alive while the operation runs.
  return method_future<AmbrelHost, RawVoid>(
      self, [](auto... a) { return declared(operations::announce_here(std::move(a)...)); });
}

uint64_t ambrel_core_host_announce_leaving(uint64_t self) {
  return method_future<AmbrelHost, RawVoid>(
      self, [](auto... a) { return declared(operations::announce_leaving(std::move(a)...)); });
}

uint64_t ambrel_core_host_close(uint64_t self) {
  return method_future<AmbrelHost, RawVoid>(
      self, [](auto... a) { return undeclared(operations::close_host(std::move(a)...)); });
}

// An absent list after the shutdown is an ordinary result, not an error, so a caller that loops
// over this call has to stop on it. The coroutine holds the core by shared pointer and thus can
// outlast the handle while it waits.
uint64_t ambrel_core_host_guests_changed(uint64_t self) {
  return method_future<AmbrelHost, RawBuffer>(self, [](auto... a) {
    return undeclared_value<RawBuffer>(guests_changed(std::move(a)...), lower_optional_bytes);
  });
}

EngineBuffer ambrel_core_host_id(uint64_t self, EngineCallStatus* status) {
  return ambrel_core_client_id(self, status);
}

// Yields one event for each call, so the caller must call again for the next. Calls that overlap
// take turns on the one receiver and each get a different event.
uint64_t ambrel_core_host_next_event(uint64_t self) {
  return method_future<AmbrelHost, RawBuffer>(self, [](auto... a) {
    return undeclared_value<RawBuffer>(next_event(std::move(a)...), lower_optional_host_event);
  });
}

uint64_t ambrel_core_host_online(uint64_t self) {
  return method_future<AmbrelHost, RawVoid>(
      self, [](auto... a) { return undeclared(operations::online(std::move(a)...)); });
}

void ambrel_core_host_restore_guests(uint64_t self, EngineBuffer kept, EngineCallStatus* status) {
  sync_method<AmbrelHost, RawVoid>(self, status, [&](AmbrelHost* host) -> CallResult<RawVoid> {
    ArgLift args;
    auto bytes = sync_arg<Bytes>(args, "kept", kept, lift_bytes);
    // Checked after the lift, so a stale handle still has its buffer released, and before
    // `*bytes`, which is empty after a failed lift.
    if (host == nullptr) return stale_handle();
    if (!args.ok()) return args.take_failure();
    // A kept list that does not decode leaves the people the host holds.
    host->restore_guests(*bytes);
    return RawVoid{};
  });
}

// An absent media port reaches serve() as nullopt and is not turned into port 0. All three buffers
// are lifted even if the first one fails, so that each is released.
uint64_t ambrel_core_host_serve(uint64_t self, EngineBuffer ports, EngineBuffer media_port,
                                EngineBuffer host_name) {
  return method_future<AmbrelHost, RawVoid>(
      self, [](auto... a) { return undeclared(operations::serve(std::move(a)...)); }, ports_arg("ports", ports),
      optional_u16_arg("media_port", media_port), text_arg("host_name", host_name));
}

// Each result is the whole current list, not the difference from the last one. Sessions that
// opened and closed between two calls therefore do not show up.
uint64_t ambrel_core_host_sessions_changed(uint64_t self) {
  return method_future<AmbrelHost, RawBuffer>(self, [](auto... a) {
    return undeclared_value<RawBuffer>(sessions_changed(std::move(a)...), lower_open_sessions);
  });
}

void ambrel_core_host_set_owner_groups(uint64_t self, EngineBuffer groups, EngineCallStatus* status) {
  // The value sync_method() returns is dropped, since the export returns void; success or failure
  // reaches the caller through the status record alone.
  sync_method<AmbrelHost, RawVoid>(self, status, [&](AmbrelHost* host) -> CallResult<RawVoid> {
    ArgLift args;
    auto list = sync_arg<std::vector<Bytes>>(args, "groups", groups, lift_list_of_bytes);
    if (host == nullptr) return stale_handle();
    if (!args.ok()) return args.take_failure();
    auto done = host->set_owner_groups(*list);
    // The host's own verdict on the groups, kept apart from a list that could not be lifted, which
    // was returned above.
    if (!done) return CallFailure::declared(done.error());
    return RawVoid{};
  });
}

// --- additions of this system, outside the versioned contract ---

uint64_t ambrel_core_host_reach(uint64_t self) {
  // Has no declared error: the value goes straight to lower_host_reach, and a failure can only be
  // an exception.
  return method_future<AmbrelHost, RawBuffer>(self, [](auto... a) {
    return undeclared_value<RawBuffer>(operations::reach(std::move(a)...), lower_host_reach);
  });
}

}  // extern "C"
