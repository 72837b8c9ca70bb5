/*
 * Presents the engine's client and host objects, and a few free engine functions, as C++ calls. An
 * asynchronous call gives await_engine_future a closure that lowers the arguments and starts the
 * operation, a table of future functions, a lift for the raw result and an error handler; a
 * synchronous one goes through engine_call. Each method called on an object passes the engine a
 * fresh clone of its handle, while the wrapper keeps its own until destruction. Methods whose
 * errors are declared throw what lift_ambrel_error yields; the others treat failure as fatal.
 */
#include "ambrel_core_bindings/objects.hpp"

#include <exception>
#include <string>
#include <utility>

#include "ambrel_core_bindings/call.hpp"
#include "ambrel_core_bindings/engine_buffer.hpp"
#include "ambrel_core_bindings/future.hpp"

namespace ambrel_core_bindings {
namespace {

// Clone and free must come from the same engine type, since the handle itself is a bare integer
// that does not tell a client from a host.
constexpr EngineObjectHandle::Exports kClientExports{ambrel_core_client_clone, ambrel_core_client_free};
constexpr EngineObjectHandle::Exports kHostExports{ambrel_core_host_clone, ambrel_core_host_free};

// An operation that declares no error: a failure stops the process.
template <class T>
runtime::Awaitable<T> without_failure(const char* operation, runtime::Awaitable<T> op) {
  // The await has to sit inside the try block: a failure of the operation surfaces there, not
  // where the awaitable was created.
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      co_return;
    } else {
      co_return co_await std::move(op);
    }
  } catch (const std::exception& e) {
    // The text names the operation, as in "AmbrelHost.serve failed, which it cannot: " followed by
    // the error's own words.
    fatal_error(std::string(operation) + " failed, which it cannot: " + e.what());
  }
}

// Turns a reader into a lift for futures that complete with a buffer. The reader is captured by
// value, so the closure can outlive this call. lift_buffer hands the buffer back even when the
// reader throws, and leftover bytes count as a failure.
auto lift_with(auto read) {
  return [read](EngineBuffer b) { return lift_buffer(b, read); };
}
// Lift for futures without a result, hence no parameter.
constexpr auto kNothing = [] {};
// Lift for plain numbers, which need no decoding and own no buffer.
constexpr auto kSame = [](auto raw) { return raw; };

}  // namespace

// Gives back the wrapper's own reference. Clones passed to engine calls are not tracked here.
EngineObjectHandle::~EngineObjectHandle() {
  // Zero marks a placeholder made through NoHandle, which owns nothing in the engine.
  if (handle_ == 0) return;
  // A destructor is noexcept by default, so an error must not travel out of it.
  must_not_fail("releasing an engine object", [&] {
    engine_call([&](EngineCallStatus* s) { exports_->free(handle_, s); });
  });
}

// Takes an extra reference for one engine call. The callers in this file never free the clone they
// pass on, so a clone taken without making the call would leak.
std::uint64_t EngineObjectHandle::clone_handle() const {
  // Stops before the engine sees a zero handle, so a placeholder can be held and destroyed but not
  // used.
  if (handle_ == 0) fatal_error("a placeholder object reached an engine operation");
  return must_not_fail("taking a reference of an engine object", [&] {
    return engine_call([&](EngineCallStatus* s) { return exports_->clone(handle_, s); });
  });
}

// ---- AmbrelClient ----

AmbrelClient::AmbrelClient(std::uint64_t handle) : handle_(kClientExports, handle) {}
// Builds a placeholder with handle 0: its destructor skips the engine, and any method that clones
// the handle ends in fatal_error.
AmbrelClient::AmbrelClient(NoHandle) : handle_(kClientExports, 0) {}

// Creates the engine's client and wraps it. The key is moved into the closure, which lowers it
// when the operation starts.
runtime::Awaitable<std::shared_ptr<AmbrelClient>> AmbrelClient::bind(Bytes secret_key) {
  // Named before the await: docs/compiler-notes.md, "A temporary in a `co_await` expression is
  // destroyed twice when the coroutine throws later".
  auto op = await_engine_future([key = std::move(secret_key)] { return ambrel_core_client_bind(lower_bytes(key)); },
                                kFutureU64, kSame, &lift_ambrel_error);
  // A failed bind throws here, before any wrapper exists. On success the number is a reference
  // that the new object owns and its destructor frees.
  const std::uint64_t handle = co_await std::move(op);
  co_return std::make_shared<AmbrelClient>(handle);
}

// The arguments are taken by value and moved into the closure, so they do not depend on the
// caller's variables. The closure holds a bare this, though, so the client must still be alive
// when it runs.
runtime::Awaitable<void> AmbrelClient::cancel_invite(Bytes host_key, Bytes group_secret_key, std::string code) {
  return await_engine_future(
      [this, host_key = std::move(host_key), group = std::move(group_secret_key), code = std::move(code)] {
        // C++ leaves the evaluation order of call arguments open. Naming all but the last makes
        // the clone and the lowering happen in a fixed sequence, and a placeholder stops before
        // any buffer is allocated.
        const auto self = clone_handle();
        const auto a = lower_bytes(host_key);
        const auto b = lower_bytes(group);
        // All lowered arguments share the type EngineBuffer, so two swapped ones still compile.
        // Their order must be checked against the engine function by hand.
        return ambrel_core_client_cancel_invite(self, a, b, lower_text(code));
      },
      kFutureVoid, kNothing, &lift_ambrel_error);
}

// No error handler is given: a declared error would arrive as an EngineInternalError of kind
// UnexpectedCallError, and without_failure makes it fatal.
runtime::Awaitable<void> AmbrelClient::close() {
  return without_failure<void>(
      "AmbrelClient.close",
      await_engine_future([this] { return ambrel_core_client_close(clone_handle()); }, kFutureVoid, kNothing,
                          nullptr));
}

// Ports and the optional duration have their own encodings: ports 5900 and 22 become 00 00 00 02
// 17 0c 00 16, and an access_for of 86400 becomes 01 followed by eight big-endian bytes. An absent
// access_for is the single byte 00, which differs from a present zero.
runtime::Awaitable<void> AmbrelClient::create_invite(Bytes host_key, Bytes group_secret_key, std::string code,
                                                     std::vector<std::uint16_t> ports,
                                                     std::optional<std::uint64_t> access_for) {
  return await_engine_future(
      [this, host_key = std::move(host_key), group = std::move(group_secret_key), code = std::move(code),
       ports = std::move(ports), access_for] {
        const auto self = clone_handle();
        const auto a = lower_bytes(host_key);
        const auto b = lower_bytes(group);
        const auto c = lower_text(code);
        const auto d = lower_ports(ports);
        return ambrel_core_client_create_invite(self, a, b, c, d, lower_optional_u64(access_for));
      },
      kFutureVoid, kNothing, &lift_ambrel_error);
}

runtime::Awaitable<void> AmbrelClient::deliver_retirement(Bytes host_key, Bytes statement) {
  return await_engine_future(
      [this, host_key = std::move(host_key), statement = std::move(statement)] {
        const auto self = clone_handle();
        const auto a = lower_bytes(host_key);
        return ambrel_core_client_deliver_retirement(self, a, lower_bytes(statement));
      },
      kFutureVoid, kNothing, &lift_ambrel_error);
}

// Runs synchronously. The lift sits inside must_not_fail as well, so a result that cannot be
// decoded is handled like a failed call.
Bytes AmbrelClient::id() {
  return must_not_fail("AmbrelClient.id", [&] {
    const auto self = clone_handle();
    return lift_buffer(engine_call([&](EngineCallStatus* s) { return ambrel_core_client_id(self, s); }),
                       read_bytes);
  });
}

// The details come back as one buffer, which read_invite_details must consume to the last byte.
runtime::Awaitable<InviteDetails> AmbrelClient::inspect_invite(Bytes host_key, std::string code) {
  return await_engine_future(
      [this, host_key = std::move(host_key), code = std::move(code)] {
        const auto self = clone_handle();
        const auto a = lower_bytes(host_key);
        return ambrel_core_client_inspect_invite(self, a, lower_text(code));
      },
      kFutureBuffer, lift_with(read_invite_details), &lift_ambrel_error);
}

// Port and flows are plain integers and cross the boundary as they are; only the two keys need
// buffers.
runtime::Awaitable<MediaSession> AmbrelClient::open_media_session(Bytes host_key, std::uint16_t port,
                                                                  Bytes group_secret_key, std::uint8_t flows) {
  return await_engine_future(
      [this, host_key = std::move(host_key), port, group = std::move(group_secret_key), flows] {
        const auto self = clone_handle();
        const auto a = lower_bytes(host_key);
        return ambrel_core_client_open_media_session(self, a, port, lower_bytes(group), flows);
      },
      kFutureBuffer, lift_with(read_media_session), &lift_ambrel_error);
}

// The result is a bare 32-bit number returned unchanged, so no wrapper here releases what it
// refers to.
runtime::Awaitable<std::int32_t> AmbrelClient::open_stream(Bytes host_key, std::uint16_t port,
                                                           Bytes group_secret_key) {
  return await_engine_future(
      [this, host_key = std::move(host_key), port, group = std::move(group_secret_key)] {
        const auto self = clone_handle();
        const auto a = lower_bytes(host_key);
        return ambrel_core_client_open_stream(self, a, port, lower_bytes(group));
      },
      kFutureI32, kSame, &lift_ambrel_error);
}

// Synchronous, so borrowing host_key is enough: it is lowered before the function returns. Unlike
// id, this call can throw an AmbrelError. An empty optional is a normal answer, not a failure.
std::optional<SessionPath> AmbrelClient::path(const Bytes& host_key) {
  const auto self = clone_handle();
  const auto a = lower_bytes(host_key);
  return lift_buffer(
      engine_call([&](EngineCallStatus* s) { return ambrel_core_client_path(self, a, s); }, &lift_ambrel_error),
      read_optional_session_path);
}

runtime::Awaitable<AmbrelPeople> AmbrelClient::people(Bytes host_key, Bytes group_secret_key) {
  return await_engine_future(
      [this, host_key = std::move(host_key), group = std::move(group_secret_key)] {
        const auto self = clone_handle();
        const auto a = lower_bytes(host_key);
        return ambrel_core_client_people(self, a, lower_bytes(group));
      },
      kFutureBuffer, lift_with(read_people), &lift_ambrel_error);
}

// Here the code comes before the group key, while cancel_invite and create_invite pass the group
// key first. Parameters, lowering and engine call must keep the same order.
runtime::Awaitable<Redemption> AmbrelClient::redeem_invite(Bytes host_key, std::string code,
                                                           Bytes group_secret_key, std::string name) {
  return await_engine_future(
      [this, host_key = std::move(host_key), code = std::move(code), group = std::move(group_secret_key),
       name = std::move(name)] {
        const auto self = clone_handle();
        const auto a = lower_bytes(host_key);
        const auto b = lower_text(code);
        const auto c = lower_bytes(group);
        return ambrel_core_client_redeem_invite(self, a, b, c, lower_text(name));
      },
      kFutureBuffer, lift_with(read_redemption), &lift_ambrel_error);
}

// Three keys of the same type go in a row: host, group, guest. Neither the C++ signature nor the
// engine's buffers would catch a swap.
runtime::Awaitable<void> AmbrelClient::remove_guest(Bytes host_key, Bytes group_secret_key, Bytes guest_key) {
  return await_engine_future(
      [this, host_key = std::move(host_key), group = std::move(group_secret_key), guest = std::move(guest_key)] {
        const auto self = clone_handle();
        const auto a = lower_bytes(host_key);
        const auto b = lower_bytes(group);
        return ambrel_core_client_remove_guest(self, a, b, lower_bytes(guest));
      },
      kFutureVoid, kNothing, &lift_ambrel_error);
}

runtime::Awaitable<void> AmbrelClient::remove_invite(Bytes host_key, Bytes group_secret_key, Bytes invite_id) {
  return await_engine_future(
      [this, host_key = std::move(host_key), group = std::move(group_secret_key), id = std::move(invite_id)] {
        const auto self = clone_handle();
        const auto a = lower_bytes(host_key);
        const auto b = lower_bytes(group);
        return ambrel_core_client_remove_invite(self, a, b, lower_bytes(id));
      },
      kFutureVoid, kNothing, &lift_ambrel_error);
}

// ---- AmbrelHost ----

AmbrelHost::AmbrelHost(std::uint64_t handle) : handle_(kHostExports, handle) {}
// Same placeholder rule as for the client: handle 0 is never freed and cannot be used for a call.
AmbrelHost::AmbrelHost(NoHandle) : handle_(kHostExports, 0) {}

runtime::Awaitable<std::shared_ptr<AmbrelHost>> AmbrelHost::bind(Bytes secret_key) {
  // Named before the await: docs/compiler-notes.md, "A temporary in a `co_await` expression is
  // destroyed twice when the coroutine throws later".
  auto op = await_engine_future([key = std::move(secret_key)] { return ambrel_core_host_bind(lower_bytes(key)); },
                                kFutureU64, kSame, &lift_ambrel_error);
  // As with the client, the returned reference passes to the new wrapper, which frees it through
  // the host's functions.
  const std::uint64_t handle = co_await std::move(op);
  co_return std::make_shared<AmbrelHost>(handle);
}

// A declared error reaches the awaiter as an AmbrelError, unlike in close, online and serve, where
// failure is fatal.
runtime::Awaitable<void> AmbrelHost::announce_here() {
  return await_engine_future([this] { return ambrel_core_host_announce_here(clone_handle()); }, kFutureVoid,
                             kNothing, &lift_ambrel_error);
}

runtime::Awaitable<void> AmbrelHost::announce_leaving() {
  // The quit path bounds this wait: its cancellation ends it at once, with the cancellation
  // error, and cancels the announcement in the engine.
  return await_engine_future([this] { return ambrel_core_host_announce_leaving(clone_handle()); }, kFutureVoid,
                             kNothing, &lift_ambrel_error, EngineCancellation::Cancels);
}

runtime::Awaitable<void> AmbrelHost::close() {
  return without_failure<void>(
      "AmbrelHost.close",
      await_engine_future([this] { return ambrel_core_host_close(clone_handle()); }, kFutureVoid, kNothing,
                          nullptr));
}

// An empty optional is a valid answer, distinct from a present but empty byte string: the first is
// encoded as tag 0, the second as tag 1 and a zero length.
runtime::Awaitable<std::optional<Bytes>> AmbrelHost::guests_changed() {
  return without_failure<std::optional<Bytes>>(
      "AmbrelHost.guestsChanged",
      await_engine_future([this] { return ambrel_core_host_guests_changed(clone_handle()); }, kFutureBuffer,
                          lift_with(read_optional_bytes), nullptr));
}

Bytes AmbrelHost::id() {
  return must_not_fail("AmbrelHost.id", [&] {
    const auto self = clone_handle();
    return lift_buffer(engine_call([&](EngineCallStatus* s) { return ambrel_core_host_id(self, s); }),
                       read_bytes);
  });
}

// An event number that read_host_event does not know throws inside this guarded operation, so
// adding an event to the engine needs a matching reader case first.
runtime::Awaitable<std::optional<HostEvent>> AmbrelHost::next_event() {
  return without_failure<std::optional<HostEvent>>(
      "AmbrelHost.nextEvent",
      await_engine_future([this] { return ambrel_core_host_next_event(clone_handle()); }, kFutureBuffer,
                          lift_with(read_optional_host_event), nullptr));
}

runtime::Awaitable<void> AmbrelHost::online() {
  return without_failure<void>(
      "AmbrelHost.online",
      await_engine_future([this] { return ambrel_core_host_online(clone_handle()); }, kFutureVoid, kNothing,
                          nullptr));
}

// HostReach carries optional texts, so trouble reported by the engine arrives as data in the
// result rather than as an exception.
runtime::Awaitable<HostReach> AmbrelHost::reach() {
  return without_failure<HostReach>(
      "AmbrelHost.reach",
      await_engine_future([this] { return ambrel_core_host_reach(clone_handle()); }, kFutureBuffer,
                          lift_with(read_host_reach), nullptr));
}

// The bytes are borrowed, which is enough because the call finishes before returning. They travel
// with a length prefix, like other byte arguments.
void AmbrelHost::restore_guests(const Bytes& kept) {
  must_not_fail("AmbrelHost.restoreGuests", [&] {
    const auto self = clone_handle();
    const auto a = lower_bytes(kept);
    engine_call([&](EngineCallStatus* s) { ambrel_core_host_restore_guests(self, a, s); });
  });
}

// A missing media_port is lowered to the single byte 00, and 5900 to 01 17 0c, so the engine can
// tell absence from port 0.
runtime::Awaitable<void> AmbrelHost::serve(std::vector<std::uint16_t> ports, std::optional<std::uint16_t> media_port,
                                           std::string host_name) {
  return without_failure<void>(
      "AmbrelHost.serve",
      await_engine_future(
          [this, ports = std::move(ports), media_port, name = std::move(host_name)] {
            const auto self = clone_handle();
            const auto a = lower_ports(ports);
            const auto b = lower_optional_u16(media_port);
            return ambrel_core_host_serve(self, a, b, lower_text(name));
          },
          kFutureVoid, kNothing, nullptr));
}

// No list and an empty list are different results: tag 0 gives nullopt, tag 1 with count 0 gives
// an empty vector.
runtime::Awaitable<std::optional<std::vector<OpenSession>>> AmbrelHost::sessions_changed() {
  return without_failure<std::optional<std::vector<OpenSession>>>(
      "AmbrelHost.sessionsChanged",
      await_engine_future([this] { return ambrel_core_host_sessions_changed(clone_handle()); }, kFutureBuffer,
                          lift_with(read_optional_open_sessions), nullptr));
}

// Synchronous, and able to throw an AmbrelError, unlike restore_guests. The groups become a count
// followed by length-prefixed entries, so an empty list is sent as four zero bytes.
void AmbrelHost::set_owner_groups(const std::vector<Bytes>& groups) {
  const auto self = clone_handle();
  const auto a = lower_groups(groups);
  engine_call([&](EngineCallStatus* s) { ambrel_core_host_set_owner_groups(self, a, s); }, &lift_ambrel_error);
}

// ---- Free functions ----

runtime::Awaitable<bool> host_is_online(Bytes host_key) {
  // Needs no bound object, so there is no handle to clone. The engine answers with a byte, and any
  // nonzero value counts as true.
  return await_engine_future(
      [key = std::move(host_key)] { return ambrel_core_func_host_is_online(lower_bytes(key)); }, kFutureI8,
      [](std::int8_t raw) { return raw != 0; }, &lift_ambrel_error);
}

// The code is lowered as raw text without a length prefix, but the answer is a length-prefixed
// byte string.
runtime::Awaitable<Bytes> invite_host(std::string code) {
  return await_engine_future([code = std::move(code)] { return ambrel_core_func_invite_host(lower_text(code)); },
                             kFutureBuffer, lift_with(read_bytes), &lift_ambrel_error);
}

// Synchronous and independent of any client or host. A key the engine rejects with a declared
// error comes out as an AmbrelError.
Bytes public_key(const Bytes& secret_key) {
  const auto a = lower_bytes(secret_key);
  return lift_buffer(
      engine_call([&](EngineCallStatus* s) { return ambrel_core_func_public_key(a, s); }, &lift_ambrel_error),
      read_bytes);
}

Bytes retirement_statement(const Bytes& group_secret_key) {
  const auto a = lower_bytes(group_secret_key);
  return lift_buffer(engine_call([&](EngineCallStatus* s) { return ambrel_core_func_retirement_statement(a, s); },
                                 &lift_ambrel_error),
                     read_bytes);
}

}  // namespace ambrel_core_bindings
