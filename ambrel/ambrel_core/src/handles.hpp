// Object handles. Every engine object that crosses the boundary (a client, a
// host, a future) is reference counted, and its handle is its address. Each
// handle the caller holds owns one reference.
//
// The registry records which handles are live engine objects, and of which
// kind, from construction until the last reference is released; an export
// looks a handle up before it touches the object, so a stale handle (its
// object released already) or a forged one is refused instead of
// dereferenced. The lookup takes its reference under the registry's lock and
// only while the count is above zero: an object whose last reference another
// thread is dropping is refused, never revived.
//
// A handle is an address and nothing more. A handle whose reference was
// released names whatever lives at its address: the same object while other
// references keep it, or a newer object that took the address, which cannot
// be told from it.
//
// Threading: every function here may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace ambrel_core {

enum class HandleKind : std::uint8_t {
  Client,
  Host,
  FutureI32,
  FutureI8,
  FutureBuffer,
  FutureU64,
  FutureVoid
};

/// The base of every engine object with a handle. Made with one reference.
class Handled {
 public:
  explicit Handled(HandleKind kind);
  virtual ~Handled() = default;
  Handled(const Handled&) = delete;
  Handled& operator=(const Handled&) = delete;

  /// Adds one reference; only for a caller that holds one already.
  void retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
  /// Drops one reference; the last one takes the handle out of the registry
  /// and destroys the object.
  void release();
  std::uint64_t handle() const { return reinterpret_cast<std::uint64_t>(this); }

 private:
  friend Handled* retain_handle(std::uint64_t handle, std::span<const HandleKind> kinds);
  /// Adds one reference unless the count has reached zero (the object is on
  /// its way out). Called under the registry's lock.
  bool retain_if_live();

  std::atomic<std::uint64_t> refs_{1};
};

/// The live object behind `handle`, with one new reference taken for the
/// caller, when its kind is one of `kinds`; null for a stale or forged handle,
/// one of another kind, or one whose object is being destroyed.
Handled* retain_handle(std::uint64_t handle, std::span<const HandleKind> kinds);

/// Owns one reference of an engine object and releases it when destroyed.
/// T names the kinds it accepts as T::kHandleKinds.
template <class T>
class Ref {
 public:
  /// A new reference of the object behind `handle`; nothing when the handle
  /// is no live object of T's kinds.
  static std::optional<Ref> lookup(std::uint64_t handle) {
    Handled* h = retain_handle(handle, T::kHandleKinds);
    if (h == nullptr) return std::nullopt;
    return Ref(static_cast<T*>(h));
  }
  /// Takes over the reference that `handle` stands for; nothing when the
  /// handle is no live object of T's kinds (then nothing is released).
  static std::optional<Ref> adopt(std::uint64_t handle) {
    auto ref = lookup(handle);
    // The handle's own reference goes; the one just taken stands for it and
    // keeps the object alive, so this is never the last.
    if (ref) (*ref)->release();
    return ref;
  }
  /// A reference to a new object.
  explicit Ref(T* owned) : p_(owned) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref& operator=(Ref&&) = delete;
  ~Ref() {
    if (p_ != nullptr) p_->release();
  }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }

 private:
  T* p_;
};

}  // namespace ambrel_core
