// The engine objects behind AmbrelHost and AmbrelClient handles.
#pragma once

#include <memory>
#include <shared_mutex>
#include <utility>

#include "ambrel_core/future.hpp"
#include "ambrel_core/host_state.hpp"

namespace ambrel_core {

/// What both engine objects share: the identity and the host's people.
/// (The endpoint and the channels join it when the networked engine lands.)
struct EngineCore {
  Key secret_key{};
  Key public_key{};

  mutable std::shared_mutex state_mutex;
  HostState state;
  std::uint64_t state_version = 0;

  explicit EngineCore(const Key& secret);
  /// Marks a change of the state; the caller holds the write lock.
  void publish_locked() { ++state_version; }
};

class EngineObject : public ffi::RefCounted {
 public:
  explicit EngineObject(std::shared_ptr<EngineCore> core) : core_(std::move(core)) {}
  EngineCore& core() const { return *core_; }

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
