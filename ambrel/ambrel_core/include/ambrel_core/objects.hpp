// The engine objects behind AmbrelHost and AmbrelClient handles.
#pragma once

#include <memory>
#include <shared_mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <deque>
#include "ambrel_core/future.hpp"
#include "ambrel_core/host_state.hpp"

namespace ambrel_core {

/// A counter that coroutines on the engine runtime can wait on; bumped from
/// any thread.
class Signal {
 public:
  /// Advances the counter and wakes every waiter.
  void bump();
  /// Wakes every waiter without a change (they re-check their condition).
  void wake_all();
  std::uint64_t value() const;
  /// Runs on the engine runtime: waits until the counter passes `seen` or
  /// `stop()` holds. Throws when the awaiting coroutine is cancelled.
  boost::asio::awaitable<void> wait(std::uint64_t seen, const std::function<bool()>& stop);

 private:
  struct Waiter;
  mutable std::mutex mutex_;
  std::uint64_t value_ = 0;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

/// One-at-a-time lock for coroutines on the engine runtime.
class AsyncLock {
 public:
  class Guard {
   public:
    explicit Guard(AsyncLock* l) : l_(l) {}
    Guard(Guard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    AsyncLock* l_;
  };
  boost::asio::awaitable<Guard> lock();

 private:
  bool busy_ = false;  // touched only on the engine runtime thread
  Signal released_;
};

/// What both engine objects share: the identity, the host's people, its
/// events and open sessions. (The endpoint joins it with the networked engine;
/// until then `close()` stands for the endpoint's shutdown.)
struct EngineCore {
  static constexpr std::size_t kEventRoom = 64;

  Key secret_key{};
  Key public_key{};

  // The host state: one value under a reader-writer lock; every change is
  // published, which wakes guests_changed.
  mutable std::shared_mutex state_mutex;
  HostState state;
  std::uint64_t state_version = 0;  // under state_mutex
  Signal state_changes;
  std::uint64_t state_seen = 0;  // by guests_changed, under its lock
  AsyncLock state_receiver_lock;

  // Events: the 64 most recent unread ones.
  std::mutex events_mutex;
  std::deque<HostEvent> events;
  std::uint64_t events_sent = 0;  // sequence number of the next event
  std::uint64_t events_read = 0;  // next sequence number next_event reads
  Signal event_signal;
  AsyncLock events_receiver_lock;

  // The open sessions, in the order they were admitted, with entry numbers.
  std::mutex sessions_mutex;
  std::vector<std::pair<std::uint64_t, OpenSession>> sessions;
  std::uint64_t next_session_entry = 0;
  Signal session_changes;
  std::uint64_t sessions_seen = 0;
  AsyncLock sessions_receiver_lock;

  explicit EngineCore(const Key& secret);
  /// Marks a change of the state; the caller holds the write lock.
  void publish_locked() {
    ++state_version;
    state_changes.bump();
  }
  void send_event(HostEvent e);
  std::vector<OpenSession> open_sessions();
  /// Ends every waiting operation; they answer absent from now on.
  void close();
  bool closed() const { return closed_.load(); }

 private:
  std::atomic<bool> closed_{false};
};

/// An admitted session's entry in the open-session list, removed when this
/// is destroyed.
class SessionRegistration {
 public:
  /// Sends sessionOpened and appends the session; the name is absent for an
  /// owner group and the guest's name (empty when gone) otherwise.
  SessionRegistration(std::shared_ptr<EngineCore> core, const Key& group, std::uint16_t port, bool owner);
  ~SessionRegistration();
  SessionRegistration(const SessionRegistration&) = delete;
  SessionRegistration& operator=(const SessionRegistration&) = delete;

 private:
  std::shared_ptr<EngineCore> core_;
  std::uint64_t entry_;
};

namespace host_ops {
/// The kept guest list after the next change of the state; absent once closed.
boost::asio::awaitable<std::optional<Bytes>> guests_changed(std::shared_ptr<EngineCore> core);
/// The open sessions after the next change; absent once closed.
boost::asio::awaitable<std::optional<std::vector<OpenSession>>> sessions_changed(
    std::shared_ptr<EngineCore> core);
/// The next event; absent once closed.
boost::asio::awaitable<std::optional<HostEvent>> next_event(std::shared_ptr<EngineCore> core);
}  // namespace host_ops

class EngineObject : public ffi::RefCounted {
 public:
  explicit EngineObject(std::shared_ptr<EngineCore> core) : core_(std::move(core)) {}
  EngineCore& core() const { return *core_; }
  const std::shared_ptr<EngineCore>& shared_core() const { return core_; }

 private:
  std::shared_ptr<EngineCore> core_;
};

class AmbrelHost final : public EngineObject {
 public:
  using EngineObject::EngineObject;
  /// Replaces the guests and invites with a kept list; a list that does not
  /// decode changes nothing. Returns false for such a list.
  bool restore_guests(std::span<const std::uint8_t> kept);
  /// Fails with InvalidKey for an element that is not 32 bytes.
  Status set_owner_groups(const std::vector<Bytes>& groups);
  /// The kept guest list of the current state.
  Bytes kept_guests() const;
};

class AmbrelClient final : public EngineObject {
 public:
  using EngineObject::EngineObject;
};

/// Owns one reference of an engine object and releases it when destroyed.
template <class T>
class Ref {
 public:
  explicit Ref(std::uint64_t handle) : p_(reinterpret_cast<T*>(handle)) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p_ != nullptr) p_->release();
  }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }

 private:
  T* p_;
};

/// The handle of a new host object on an engine core without a peer endpoint.
std::uint64_t make_offline_host(const Key& secret_key);
std::uint64_t make_offline_client(const Key& secret_key);

}  // namespace ambrel_core
