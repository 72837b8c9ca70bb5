// A map from 64-bit handles to values, shared between threads. Handles are
// handed out as 1, 3, 5, ...: odd, step 2, never reused while the map lives.
// The lock guards one insertion or removal and nothing else.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "ambrel_core_bindings/value_codec.hpp"

namespace ambrel_core_bindings {

template <class T>
class HandleMap {
 public:
  /// Stores `value` under a new handle.
  std::uint64_t insert(T value) {
    std::lock_guard lock(mutex_);
    const std::uint64_t handle = current_handle_;
    current_handle_ += 2;
    map_.emplace(handle, std::move(value));
    return handle;
  }

  /// Takes the value stored under `handle` out of the map; throws
  /// EngineInternalError UnexpectedStaleHandle when there is none.
  T remove(std::uint64_t handle) {
    std::unique_lock lock(mutex_);
    auto it = map_.find(handle);
    if (it == map_.end()) {
      lock.unlock();
      throw EngineInternalError(EngineInternalError::Kind::UnexpectedStaleHandle);
    }
    T value = std::move(it->second);
    map_.erase(it);
    return value;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, T> map_;
  std::uint64_t current_handle_ = 1;
};

}  // namespace ambrel_core_bindings
