// The exported C functions.
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>

#include "ambrel_core/admission.hpp"
#include "ambrel_core/contract.hpp"
#include "ambrel_core/ffi.h"
#include "ambrel_core/future.hpp"
#include "ambrel_core/names.hpp"
#include "ambrel_core/objects.hpp"

using namespace ambrel_core;
using namespace ambrel_core::ffi;
using boost::asio::awaitable;

namespace {

// Networked operations answer with this until the peer endpoint is wired in.
constexpr std::string_view kNoEndpoint = "the peer endpoint is not available in this build";

template <class Raw, class F>
Raw sync_call(EngineCallStatus* status, F&& body) {
  try {
    Outcome<Raw> out = body();
    if (out.index() == 0) return std::move(std::get<0>(out));
    write_status(status, std::move(std::get<1>(out)));
  } catch (const BufferViolation& v) {
    write_status(status, Failure::panic(v.message));
  } catch (const std::exception& e) {
    write_status(status, Failure::panic(e.what()));
  } catch (...) {
    write_status(status, Failure::panic("Unknown panic!"));
  }
  return Raw{};
}

// A buffer record that breaks the invariants in an asynchronous call is a
// programming error of the caller that cannot be reported: stop.
[[noreturn]] void stop_on_violation(const BufferViolation& v) {
  std::fprintf(stderr, "ambrel_core: invalid buffer passed to an asynchronous export: %s\n",
               v.message.c_str());
  std::abort();
}

template <class Raw, class F>
std::uint64_t async_call(ArgLift& args, F&& make_body) {
  if (!args.ok())
    return make_future<Raw>(std::make_unique<ReadyBody<Raw>>(Outcome<Raw>(args.take_failure())));
  return make_future<Raw>(std::make_unique<TaskBody<Raw>>(std::forward<F>(make_body)));
}

template <class Raw>
std::uint64_t ready_future(Outcome<Raw> out) {
  return make_future<Raw>(std::make_unique<ReadyBody<Raw>>(std::move(out)));
}

std::optional<Key> key_of(const Bytes& b) {
  if (b.size() != 32) return std::nullopt;
  Key k;
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// Lifts wrapped so that a violation stops the process in asynchronous calls.
template <class T, class F>
std::optional<T> lift_async(ArgLift& args, std::string_view name, EngineBuffer b, F lift) {
  try {
    return args.take<T>(name, b, lift);
  } catch (const BufferViolation& v) {
    stop_on_violation(v);
  }
}

std::optional<Bytes> bytes_arg(ArgLift& a, std::string_view name, EngineBuffer b) {
  return lift_async<Bytes>(a, name, b, lift_bytes);
}
std::optional<std::string> text_arg(ArgLift& a, std::string_view name, EngineBuffer b) {
  return lift_async<std::string>(a, name, b, lift_text);
}

// An asynchronous method on an object whose peer endpoint is not there yet.
// Coroutine bodies are named functions, not lambdas inside the extern "C" exports:
// docs/compiler-notes.md, "A coroutine lambda inside an extern "C" function does not assemble".
template <class Raw>
awaitable<Outcome<Raw>> answer_body(Outcome<Raw> (*answer)()) {
  co_return answer();
}

awaitable<Outcome<std::uint64_t>> bind_body(Bytes key) {
  if (!key_of(key)) co_return Failure::declared(AmbrelError::invalid_key());
  co_return Failure::declared(AmbrelError::bind(std::string(kNoEndpoint)));
}

awaitable<Outcome<std::int8_t>> host_is_online_body(Bytes key) {
  if (!key_of(key)) co_return Failure::declared(AmbrelError::invalid_key());
  // Without a discovery relay client no presence record can be read, and
  // every problem reads as not online.
  co_return std::int8_t{0};
}

awaitable<Outcome<RawBuffer>> invite_host_body(std::string code) {
  if (!invites::decode_code(code)) co_return Failure::declared(AmbrelError::refused(ControlRefusal::invalid));
  // No discovery relay client: no note can be found.
  co_return Failure::declared(AmbrelError::refused(ControlRefusal::notFound));
}

awaitable<Outcome<RawBuffer>> guests_changed_body(std::shared_ptr<EngineCore> core) {
  co_return lower_optional_bytes(co_await host_ops::guests_changed(std::move(core)));
}

awaitable<Outcome<RawBuffer>> sessions_changed_body(std::shared_ptr<EngineCore> core) {
  co_return lower_open_sessions(co_await host_ops::sessions_changed(std::move(core)));
}

awaitable<Outcome<RawBuffer>> next_event_body(std::shared_ptr<EngineCore> core) {
  co_return lower_optional_host_event(co_await host_ops::next_event(std::move(core)));
}

template <class Raw>
std::uint64_t unavailable_method(ArgLift& args, Outcome<Raw> (*answer)()) {
  return async_call<Raw>(args, [answer] { return answer_body<Raw>(answer); });
}

Outcome<RawVoid> connect_unavailable() {
  return Failure::declared(AmbrelError::connect(std::string(kNoEndpoint)));
}

}  // namespace

extern "C" {

// --- buffers ---

EngineBuffer ambrel_core_buffer_from_bytes(EngineForeignBytes bytes, EngineCallStatus* status) {
  return sync_call<RawBuffer>(
             status,
             [&]() -> Outcome<RawBuffer> {
               if (bytes.len < 0) return Failure::panic("bytes length negative or overflowed");
               if (bytes.len > 0 && bytes.data == nullptr) return Failure::panic("bytes pointer is null");
               return OwnedBuffer(allocate_buffer({bytes.data, static_cast<std::size_t>(bytes.len)}));
             })
      .release();
}

void ambrel_core_buffer_free(EngineBuffer buffer, EngineCallStatus* status) {
  if (auto bad = check_buffer(buffer)) {
    write_status(status, Failure::panic(*bad));
    return;
  }
  release_buffer(buffer);
}

// --- futures ---

#define AMBREL_FUTURE_EXPORTS(kind, raw, internal, unwrap)                                                 \
  void ambrel_core_future_poll_##kind(uint64_t handle, EngineFutureContinuation callback, uint64_t data) { \
    future_from<internal>(handle)->poll(callback, data);                                                   \
  }                                                                                                        \
  raw ambrel_core_future_complete_##kind(uint64_t handle, EngineCallStatus* status) {                      \
    auto out = future_from<internal>(handle)->complete(status);                                            \
    return unwrap;                                                                                         \
  }                                                                                                        \
  void ambrel_core_future_free_##kind(uint64_t handle) {                                                   \
    future_from<internal>(handle)->free();                                                                 \
  }

AMBREL_FUTURE_EXPORTS(i32, int32_t, std::int32_t, out)
AMBREL_FUTURE_EXPORTS(i8, int8_t, std::int8_t, out)
AMBREL_FUTURE_EXPORTS(buffer, EngineBuffer, RawBuffer, out.release())
AMBREL_FUTURE_EXPORTS(u64, uint64_t, std::uint64_t, out)
#undef AMBREL_FUTURE_EXPORTS

void ambrel_core_future_poll_void(uint64_t handle, EngineFutureContinuation callback, uint64_t data) {
  future_from<RawVoid>(handle)->poll(callback, data);
}
void ambrel_core_future_complete_void(uint64_t handle, EngineCallStatus* status) {
  future_from<RawVoid>(handle)->complete(status);
}
void ambrel_core_future_free_void(uint64_t handle) {
  future_from<RawVoid>(handle)->free();
}

// --- contract ---

uint32_t ambrel_core_contract_version(void) {
  return contract::kVersion;
}

#define AMBREL_CHECKSUM(name)                  \
  uint16_t ambrel_core_checksum_##name(void) { \
    return contract::checksum_of(#name);       \
  }
AMBREL_CHECKSUM(constructor_client_bind)
AMBREL_CHECKSUM(constructor_host_bind)
AMBREL_CHECKSUM(func_host_is_online)
AMBREL_CHECKSUM(func_invite_host)
AMBREL_CHECKSUM(func_is_invite_code)
AMBREL_CHECKSUM(func_public_key)
AMBREL_CHECKSUM(func_retirement_statement)
AMBREL_CHECKSUM(method_client_cancel_invite)
AMBREL_CHECKSUM(method_client_close)
AMBREL_CHECKSUM(method_client_create_invite)
AMBREL_CHECKSUM(method_client_deliver_retirement)
AMBREL_CHECKSUM(method_client_id)
AMBREL_CHECKSUM(method_client_inspect_invite)
AMBREL_CHECKSUM(method_client_open_media_session)
AMBREL_CHECKSUM(method_client_open_stream)
AMBREL_CHECKSUM(method_client_path)
AMBREL_CHECKSUM(method_client_people)
AMBREL_CHECKSUM(method_client_redeem_invite)
AMBREL_CHECKSUM(method_client_remove_guest)
AMBREL_CHECKSUM(method_client_remove_invite)
AMBREL_CHECKSUM(method_host_announce_here)
AMBREL_CHECKSUM(method_host_announce_leaving)
AMBREL_CHECKSUM(method_host_close)
AMBREL_CHECKSUM(method_host_guests_changed)
AMBREL_CHECKSUM(method_host_id)
AMBREL_CHECKSUM(method_host_next_event)
AMBREL_CHECKSUM(method_host_online)
AMBREL_CHECKSUM(method_host_restore_guests)
AMBREL_CHECKSUM(method_host_serve)
AMBREL_CHECKSUM(method_host_sessions_changed)
AMBREL_CHECKSUM(method_host_set_owner_groups)
#undef AMBREL_CHECKSUM

// --- handles ---

uint64_t ambrel_core_client_clone(uint64_t handle, EngineCallStatus*) {
  reinterpret_cast<EngineObject*>(handle)->retain();
  return handle;
}
void ambrel_core_client_free(uint64_t handle, EngineCallStatus*) {
  reinterpret_cast<EngineObject*>(handle)->release();
}
uint64_t ambrel_core_host_clone(uint64_t handle, EngineCallStatus* status) {
  return ambrel_core_client_clone(handle, status);
}
void ambrel_core_host_free(uint64_t handle, EngineCallStatus* status) {
  ambrel_core_client_free(handle, status);
}

// --- constructors and free functions ---

static uint64_t bind_object(EngineBuffer secret_key) {
  ArgLift args;
  auto key = bytes_arg(args, "secret_key", secret_key);
  return async_call<std::uint64_t>(args, [key = std::move(key)] { return bind_body(*key); });
}

uint64_t ambrel_core_client_bind(EngineBuffer secret_key) {
  return bind_object(secret_key);
}
uint64_t ambrel_core_host_bind(EngineBuffer secret_key) {
  return bind_object(secret_key);
}

uint64_t ambrel_core_func_host_is_online(EngineBuffer host_key) {
  ArgLift args;
  auto key = bytes_arg(args, "host_key", host_key);
  return async_call<std::int8_t>(args, [key = std::move(key)] { return host_is_online_body(*key); });
}

uint64_t ambrel_core_func_invite_host(EngineBuffer code) {
  ArgLift args;
  auto text = text_arg(args, "code", code);
  return async_call<RawBuffer>(args, [text = std::move(text)] { return invite_host_body(*text); });
}

EngineBuffer ambrel_core_func_public_key(EngineBuffer secret_key, EngineCallStatus* status) {
  return sync_call<RawBuffer>(status,
                              [&]() -> Outcome<RawBuffer> {
                                ArgLift args;
                                auto key = args.take<Bytes>("secret_key", secret_key, lift_bytes);
                                if (!args.ok()) return args.take_failure();
                                auto k = key_of(*key);
                                if (!k) return Failure::declared(AmbrelError::invalid_key());
                                return lower_bytes(admission::public_key(*k));
                              })
      .release();
}

EngineBuffer ambrel_core_func_retirement_statement(EngineBuffer group_secret_key, EngineCallStatus* status) {
  return sync_call<RawBuffer>(status,
                              [&]() -> Outcome<RawBuffer> {
                                ArgLift args;
                                auto key = args.take<Bytes>("group_secret_key", group_secret_key, lift_bytes);
                                if (!args.ok()) return args.take_failure();
                                auto k = key_of(*key);
                                if (!k) return Failure::declared(AmbrelError::invalid_key());
                                return lower_bytes(admission::retirement_statement(*k));
                              })
      .release();
}

// --- AmbrelClient methods ---

uint64_t ambrel_core_client_cancel_invite(uint64_t self, EngineBuffer host_key, EngineBuffer group_secret_key,
                                          EngineBuffer code) {
  Ref<AmbrelClient> ref(self);
  ArgLift args;
  bytes_arg(args, "host_key", host_key);
  bytes_arg(args, "group_secret_key", group_secret_key);
  text_arg(args, "code", code);
  return unavailable_method<RawVoid>(args, connect_unavailable);
}

uint64_t ambrel_core_client_close(uint64_t self) {
  Ref<AmbrelClient> ref(self);
  return ready_future<RawVoid>(RawVoid{});
}

uint64_t ambrel_core_client_create_invite(uint64_t self, EngineBuffer host_key, EngineBuffer group_secret_key,
                                          EngineBuffer code, EngineBuffer ports, EngineBuffer access_for) {
  Ref<AmbrelClient> ref(self);
  ArgLift args;
  bytes_arg(args, "host_key", host_key);
  bytes_arg(args, "group_secret_key", group_secret_key);
  text_arg(args, "code", code);
  lift_async<Ports>(args, "ports", ports, lift_ports);
  lift_async<std::optional<std::uint64_t>>(args, "access_for", access_for, lift_optional_u64);
  return unavailable_method<RawVoid>(args, connect_unavailable);
}

uint64_t ambrel_core_client_deliver_retirement(uint64_t self, EngineBuffer host_key, EngineBuffer statement) {
  Ref<AmbrelClient> ref(self);
  ArgLift args;
  bytes_arg(args, "host_key", host_key);
  bytes_arg(args, "statement", statement);
  return unavailable_method<RawVoid>(args, connect_unavailable);
}

EngineBuffer ambrel_core_client_id(uint64_t self, EngineCallStatus* status) {
  Ref<EngineObject> ref(self);
  return sync_call<RawBuffer>(status,
                              [&]() -> Outcome<RawBuffer> { return lower_bytes(ref->core().public_key); })
      .release();
}

uint64_t ambrel_core_client_inspect_invite(uint64_t self, EngineBuffer host_key, EngineBuffer code) {
  Ref<AmbrelClient> ref(self);
  ArgLift args;
  bytes_arg(args, "host_key", host_key);
  text_arg(args, "code", code);
  return unavailable_method<RawBuffer>(
      args, +[]() -> Outcome<RawBuffer> {
        return Failure::declared(AmbrelError::connect(std::string(kNoEndpoint)));
      });
}

uint64_t ambrel_core_client_open_media_session(uint64_t self, EngineBuffer host_key, uint16_t,
                                               EngineBuffer group_secret_key, uint8_t) {
  Ref<AmbrelClient> ref(self);
  ArgLift args;
  bytes_arg(args, "host_key", host_key);
  bytes_arg(args, "group_secret_key", group_secret_key);
  return unavailable_method<RawBuffer>(
      args, +[]() -> Outcome<RawBuffer> {
        return Failure::declared(AmbrelError::connect(std::string(kNoEndpoint)));
      });
}

uint64_t ambrel_core_client_open_stream(uint64_t self, EngineBuffer host_key, uint16_t,
                                        EngineBuffer group_secret_key) {
  Ref<AmbrelClient> ref(self);
  ArgLift args;
  bytes_arg(args, "host_key", host_key);
  bytes_arg(args, "group_secret_key", group_secret_key);
  return unavailable_method<std::int32_t>(
      args, +[]() -> Outcome<std::int32_t> {
        return Failure::declared(AmbrelError::connect(std::string(kNoEndpoint)));
      });
}

EngineBuffer ambrel_core_client_path(uint64_t self, EngineBuffer host_key, EngineCallStatus* status) {
  Ref<AmbrelClient> ref(self);
  return sync_call<RawBuffer>(status,
                              [&]() -> Outcome<RawBuffer> {
                                ArgLift args;
                                auto key = args.take<Bytes>("host_key", host_key, lift_bytes);
                                if (!args.ok()) return args.take_failure();
                                auto k = key_of(*key);
                                if (!k || !admission::valid_public_key(*k))
                                  return Failure::declared(AmbrelError::invalid_key());
                                // No session connection exists without a peer endpoint.
                                return lower_optional_session_path(std::nullopt);
                              })
      .release();
}

uint64_t ambrel_core_client_people(uint64_t self, EngineBuffer host_key, EngineBuffer group_secret_key) {
  Ref<AmbrelClient> ref(self);
  ArgLift args;
  bytes_arg(args, "host_key", host_key);
  bytes_arg(args, "group_secret_key", group_secret_key);
  return unavailable_method<RawBuffer>(
      args, +[]() -> Outcome<RawBuffer> {
        return Failure::declared(AmbrelError::connect(std::string(kNoEndpoint)));
      });
}

uint64_t ambrel_core_client_redeem_invite(uint64_t self, EngineBuffer host_key, EngineBuffer code,
                                          EngineBuffer group_secret_key, EngineBuffer name) {
  Ref<AmbrelClient> ref(self);
  ArgLift args;
  bytes_arg(args, "host_key", host_key);
  text_arg(args, "code", code);
  bytes_arg(args, "group_secret_key", group_secret_key);
  text_arg(args, "name", name);
  return unavailable_method<RawBuffer>(
      args, +[]() -> Outcome<RawBuffer> {
        return Failure::declared(AmbrelError::connect(std::string(kNoEndpoint)));
      });
}

uint64_t ambrel_core_client_remove_guest(uint64_t self, EngineBuffer host_key, EngineBuffer group_secret_key,
                                         EngineBuffer guest_key) {
  Ref<AmbrelClient> ref(self);
  ArgLift args;
  bytes_arg(args, "host_key", host_key);
  bytes_arg(args, "group_secret_key", group_secret_key);
  bytes_arg(args, "guest_key", guest_key);
  return unavailable_method<RawVoid>(args, connect_unavailable);
}

uint64_t ambrel_core_client_remove_invite(uint64_t self, EngineBuffer host_key, EngineBuffer group_secret_key,
                                          EngineBuffer invite_id) {
  Ref<AmbrelClient> ref(self);
  ArgLift args;
  bytes_arg(args, "host_key", host_key);
  bytes_arg(args, "group_secret_key", group_secret_key);
  bytes_arg(args, "invite_id", invite_id);
  return unavailable_method<RawVoid>(args, connect_unavailable);
}

// --- AmbrelHost methods ---

uint64_t ambrel_core_host_announce_here(uint64_t self) {
  Ref<AmbrelHost> ref(self);
  return ready_future<RawVoid>(Failure::declared(AmbrelError::publish("no home relay yet")));
}

uint64_t ambrel_core_host_announce_leaving(uint64_t self) {
  Ref<AmbrelHost> ref(self);
  return ready_future<RawVoid>(Failure::declared(AmbrelError::publish("no discovery relay")));
}

uint64_t ambrel_core_host_close(uint64_t self) {
  Ref<AmbrelHost> ref(self);
  // Closing ends every waiting operation and, with the networked engine, the endpoint.
  ref->core().close();
  return ready_future<RawVoid>(RawVoid{});
}

uint64_t ambrel_core_host_guests_changed(uint64_t self) {
  Ref<AmbrelHost> ref(self);
  return make_future<RawBuffer>(std::make_unique<TaskBody<RawBuffer>>(
      [core = ref->shared_core()] { return guests_changed_body(core); }));
}

EngineBuffer ambrel_core_host_id(uint64_t self, EngineCallStatus* status) {
  return ambrel_core_client_id(self, status);
}

uint64_t ambrel_core_host_next_event(uint64_t self) {
  Ref<AmbrelHost> ref(self);
  return make_future<RawBuffer>(
      std::make_unique<TaskBody<RawBuffer>>([core = ref->shared_core()] { return next_event_body(core); }));
}

uint64_t ambrel_core_host_online(uint64_t self) {
  Ref<AmbrelHost> ref(self);
  return ready_future<RawVoid>(Failure::panic(kNoEndpoint));
}

void ambrel_core_host_restore_guests(uint64_t self, EngineBuffer kept, EngineCallStatus* status) {
  Ref<AmbrelHost> ref(self);
  sync_call<RawVoid>(status, [&]() -> Outcome<RawVoid> {
    ArgLift args;
    auto bytes = args.take<Bytes>("kept", kept, lift_bytes);
    if (!args.ok()) return args.take_failure();
    // A kept list that does not decode leaves the people the host holds.
    ref->restore_guests(*bytes);
    return RawVoid{};
  });
}

uint64_t ambrel_core_host_serve(uint64_t self, EngineBuffer ports, EngineBuffer media_port,
                                EngineBuffer host_name) {
  Ref<AmbrelHost> ref(self);
  ArgLift args;
  lift_async<Ports>(args, "ports", ports, lift_ports);
  lift_async<std::optional<std::uint16_t>>(args, "media_port", media_port, lift_optional_u16);
  text_arg(args, "host_name", host_name);
  return unavailable_method<RawVoid>(
      args, +[]() -> Outcome<RawVoid> { return Failure::panic(kNoEndpoint); });
}

uint64_t ambrel_core_host_sessions_changed(uint64_t self) {
  Ref<AmbrelHost> ref(self);
  return make_future<RawBuffer>(std::make_unique<TaskBody<RawBuffer>>(
      [core = ref->shared_core()] { return sessions_changed_body(core); }));
}

void ambrel_core_host_set_owner_groups(uint64_t self, EngineBuffer groups, EngineCallStatus* status) {
  Ref<AmbrelHost> ref(self);
  sync_call<RawVoid>(status, [&]() -> Outcome<RawVoid> {
    ArgLift args;
    auto list = args.take<std::vector<Bytes>>("groups", groups, lift_list_of_bytes);
    if (!args.ok()) return args.take_failure();
    auto done = ref->set_owner_groups(*list);
    if (!done) return Failure::declared(done.error());
    return RawVoid{};
  });
}

}  // extern "C"
