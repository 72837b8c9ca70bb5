// The engine objects behind AmbrelHost and AmbrelClient handles. Each holds
// one reference to its EngineCore; tasks that outlive a call hold their own.
//
// Threading: any method may be called from any thread.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "handles.hpp"
#include "records.hpp"

namespace ambrel_core {

// Defined in engine_core.hpp, which only code that reaches into the core includes: code that
// only looks up, clones or frees handles parses none of the core's waiting machinery.
struct EngineCore;

class EngineObject : public Handled {
 public:
  /// Either kind: clone, free and id take both.
  static constexpr std::array kHandleKinds{HandleKind::Client, HandleKind::Host};

  EngineObject(HandleKind kind, std::shared_ptr<EngineCore> core) : Handled(kind), core_(std::move(core)) {}
  EngineCore& core() const { return *core_; }
  const std::shared_ptr<EngineCore>& shared_core() const { return core_; }

 private:
  std::shared_ptr<EngineCore> core_;
};

class AmbrelHost final : public EngineObject {
 public:
  static constexpr std::array kHandleKinds{HandleKind::Host};

  explicit AmbrelHost(std::shared_ptr<EngineCore> core) : EngineObject(HandleKind::Host, std::move(core)) {}
  /// Replaces the guests and invites with a kept list; a list that does not
  /// decode changes nothing. Returns false for such a list.
  bool restore_guests(std::span<const std::uint8_t> kept);
  /// Fails with InvalidKey, changing nothing, for an element that is not 32 bytes.
  Result<> set_owner_groups(const std::vector<Bytes>& groups);
  /// The kept guest list of the current state.
  Bytes kept_guests() const;
};

class AmbrelClient final : public EngineObject {
 public:
  static constexpr std::array kHandleKinds{HandleKind::Client};

  explicit AmbrelClient(std::shared_ptr<EngineCore> core)
      : EngineObject(HandleKind::Client, std::move(core)) {}
};

/// The handle of a new host or client object on `core` (one reference).
std::uint64_t make_host(std::shared_ptr<EngineCore> core);
std::uint64_t make_client(std::shared_ptr<EngineCore> core);

/// The handle of a new host or client object on an engine core without a
/// peer endpoint.
std::uint64_t make_offline_host(const Key& secret_key);
std::uint64_t make_offline_client(const Key& secret_key);

}  // namespace ambrel_core
