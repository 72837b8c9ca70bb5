// The application's mirrors of the engine's two objects and its four free
// functions. Each object owns exactly one engine reference of its handle from
// construction until it is destroyed; every operation hands the engine a
// fresh reference of its own, so an operation in flight keeps the engine
// object alive even when the last application reference goes. Hold the
// objects by shared_ptr: one engine reference per application object.
//
// Threads: any operation from any thread, also several at once on one object
// (the handle never changes; concurrent calls are the engine's concern).
// Asynchronous operations run on the awaiting coroutine's executor and cannot
// be cancelled (see future.hpp).
//
// Errors: throwing operations throw the engine's AmbrelError unchanged, or an
// EngineInternalError for a malformed buffer or an unexpected engine failure.
// Operations that declare no error stop the process when anything fails: the
// two sides of the boundary disagree.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ambrel_core/ffi.h"
#include "ambrel_core_bindings/value_codec.hpp"
#include "runtime/task.hpp"

namespace ambrel_core_bindings {

/// A handle of an engine object and the one reference it owns.
class EngineObjectHandle {
 public:
  struct Exports {
    std::uint64_t (*clone)(std::uint64_t, EngineCallStatus*);
    void (*free)(std::uint64_t, EngineCallStatus*);
  };
  EngineObjectHandle(const Exports& exports, std::uint64_t handle) : exports_(&exports), handle_(handle) {}
  /// Releases the reference; a placeholder (handle 0) makes no engine call.
  ~EngineObjectHandle();
  EngineObjectHandle(const EngineObjectHandle&) = delete;
  EngineObjectHandle& operator=(const EngineObjectHandle&) = delete;

  std::uint64_t handle() const { return handle_; }
  /// A new engine reference of the same object. A placeholder never reaches
  /// the engine: asking one for a reference stops the process.
  std::uint64_t clone_handle() const;

 private:
  const Exports* exports_;
  std::uint64_t handle_;
};

/// Marks the construction of a placeholder.
struct NoHandle {};

class AmbrelClientProtocol {
 public:
  virtual ~AmbrelClientProtocol() = default;
  virtual runtime::Awaitable<void> cancel_invite(Bytes host_key, Bytes group_secret_key, std::string code) = 0;
  virtual runtime::Awaitable<void> close() = 0;
  virtual runtime::Awaitable<void> create_invite(Bytes host_key, Bytes group_secret_key, std::string code,
                                                 std::vector<std::uint16_t> ports,
                                                 std::optional<std::uint64_t> access_for) = 0;
  virtual runtime::Awaitable<void> deliver_retirement(Bytes host_key, Bytes statement) = 0;
  virtual Bytes id() = 0;
  virtual runtime::Awaitable<InviteDetails> inspect_invite(Bytes host_key, std::string code) = 0;
  virtual runtime::Awaitable<MediaSession> open_media_session(Bytes host_key, std::uint16_t port,
                                                              Bytes group_secret_key, std::uint8_t flows) = 0;
  virtual runtime::Awaitable<std::int32_t> open_stream(Bytes host_key, std::uint16_t port,
                                                       Bytes group_secret_key) = 0;
  virtual std::optional<SessionPath> path(const Bytes& host_key) = 0;
  virtual runtime::Awaitable<AmbrelPeople> people(Bytes host_key, Bytes group_secret_key) = 0;
  virtual runtime::Awaitable<Redemption> redeem_invite(Bytes host_key, std::string code, Bytes group_secret_key,
                                                       std::string name) = 0;
  virtual runtime::Awaitable<void> remove_guest(Bytes host_key, Bytes group_secret_key, Bytes guest_key) = 0;
  virtual runtime::Awaitable<void> remove_invite(Bytes host_key, Bytes group_secret_key, Bytes invite_id) = 0;
};

class AmbrelHostProtocol {
 public:
  virtual ~AmbrelHostProtocol() = default;
  virtual runtime::Awaitable<void> announce_here() = 0;
  virtual runtime::Awaitable<void> announce_leaving() = 0;
  virtual runtime::Awaitable<void> close() = 0;
  virtual runtime::Awaitable<std::optional<Bytes>> guests_changed() = 0;
  virtual Bytes id() = 0;
  virtual runtime::Awaitable<std::optional<HostEvent>> next_event() = 0;
  virtual runtime::Awaitable<void> online() = 0;
  virtual runtime::Awaitable<HostReach> reach() = 0;
  virtual void restore_guests(const Bytes& kept) = 0;
  virtual runtime::Awaitable<void> serve(std::vector<std::uint16_t> ports, std::optional<std::uint16_t> media_port,
                                         std::string host_name) = 0;
  virtual runtime::Awaitable<std::optional<std::vector<OpenSession>>> sessions_changed() = 0;
  virtual void set_owner_groups(const std::vector<Bytes>& groups) = 0;
};

/// The engine client: owner operations (invites, people, retirement) and
/// guest operations (inspect, redeem, streams, media sessions).
class AmbrelClient : public AmbrelClientProtocol {
 public:
  /// Takes over the one engine reference `handle` carries.
  explicit AmbrelClient(std::uint64_t handle);
  /// A placeholder for substitutes; it must never reach an engine operation.
  explicit AmbrelClient(NoHandle);

  /// Binds a client for a 32-byte secret key. Throws AmbrelError InvalidKey
  /// (not 32 bytes) or Bind.
  static runtime::Awaitable<std::shared_ptr<AmbrelClient>> bind(Bytes secret_key);

  std::uint64_t handle() const { return handle_.handle(); }
  std::uint64_t clone_handle() const { return handle_.clone_handle(); }

  runtime::Awaitable<void> cancel_invite(Bytes host_key, Bytes group_secret_key, std::string code) override;
  runtime::Awaitable<void> close() override;
  runtime::Awaitable<void> create_invite(Bytes host_key, Bytes group_secret_key, std::string code,
                                         std::vector<std::uint16_t> ports,
                                         std::optional<std::uint64_t> access_for) override;
  runtime::Awaitable<void> deliver_retirement(Bytes host_key, Bytes statement) override;
  Bytes id() override;
  runtime::Awaitable<InviteDetails> inspect_invite(Bytes host_key, std::string code) override;
  /// The descriptors of the result belong to the caller.
  runtime::Awaitable<MediaSession> open_media_session(Bytes host_key, std::uint16_t port, Bytes group_secret_key,
                                                      std::uint8_t flows) override;
  /// A socket descriptor that belongs to the caller.
  runtime::Awaitable<std::int32_t> open_stream(Bytes host_key, std::uint16_t port, Bytes group_secret_key) override;
  std::optional<SessionPath> path(const Bytes& host_key) override;
  runtime::Awaitable<AmbrelPeople> people(Bytes host_key, Bytes group_secret_key) override;
  runtime::Awaitable<Redemption> redeem_invite(Bytes host_key, std::string code, Bytes group_secret_key,
                                               std::string name) override;
  runtime::Awaitable<void> remove_guest(Bytes host_key, Bytes group_secret_key, Bytes guest_key) override;
  runtime::Awaitable<void> remove_invite(Bytes host_key, Bytes group_secret_key, Bytes invite_id) override;

 private:
  EngineObjectHandle handle_;
};

/// The engine host: serves this computer's ports to its owner and guests.
/// The waiting operations (guests_changed, next_event, sessions_changed) may
/// all wait at once and answer none once the host is closed.
class AmbrelHost : public AmbrelHostProtocol {
 public:
  explicit AmbrelHost(std::uint64_t handle);
  explicit AmbrelHost(NoHandle);

  /// Binds a host for a 32-byte secret key. Throws AmbrelError InvalidKey or Bind.
  static runtime::Awaitable<std::shared_ptr<AmbrelHost>> bind(Bytes secret_key);

  std::uint64_t handle() const { return handle_.handle(); }
  std::uint64_t clone_handle() const { return handle_.clone_handle(); }

  /// Throws AmbrelError Publish (also while there is no home relay yet).
  runtime::Awaitable<void> announce_here() override;
  runtime::Awaitable<void> announce_leaving() override;
  runtime::Awaitable<void> close() override;
  runtime::Awaitable<std::optional<Bytes>> guests_changed() override;
  Bytes id() override;
  runtime::Awaitable<std::optional<HostEvent>> next_event() override;
  /// Until the home relay has accepted a relay connection.
  runtime::Awaitable<void> online() override;
  /// What keeps other computers from reaching this host now.
  runtime::Awaitable<HostReach> reach() override;
  void restore_guests(const Bytes& kept) override;
  runtime::Awaitable<void> serve(std::vector<std::uint16_t> ports, std::optional<std::uint16_t> media_port,
                                 std::string host_name) override;
  runtime::Awaitable<std::optional<std::vector<OpenSession>>> sessions_changed() override;
  /// Throws AmbrelError InvalidKey for a group that is not 32 bytes.
  void set_owner_groups(const std::vector<Bytes>& groups) override;

 private:
  EngineObjectHandle handle_;
};

/// Whether the host of `host_key` is online now. Throws AmbrelError InvalidKey.
runtime::Awaitable<bool> host_is_online(Bytes host_key);
/// The key of the host that published the note of the invite `code`.
/// Throws AmbrelError Refused (Invalid, NotFound).
runtime::Awaitable<Bytes> invite_host(std::string code);
/// The 32-byte public key of a 32-byte secret key. Throws AmbrelError InvalidKey.
Bytes public_key(const Bytes& secret_key);
/// The 96-byte statement that retires the group of `group_secret_key`.
Bytes retirement_statement(const Bytes& group_secret_key);

}  // namespace ambrel_core_bindings
