#pragma once
// How the server of a connection is reached: directly, through an ordered
// chain of jump hosts (the first hop is the one connected to first), or through
// the sharing feature at a host's sharing address. Generic over the type of one
// hop; the secure-shell hop of saved connections is SSHJumpHost, and
// connection_route.hpp builds such a route from the stored rows.
//
// map() turns a route over one hop type into one over another: the transform
// (a coroutine returning diagnostics::Result<NewHop, E>) runs in the caller's
// context on one hop at a time, in list order, each call starting after the
// previous one finished; the first failure ends the mapping with that error,
// unchanged, and the hops not yet transformed are left alone. direct and
// ambrel routes never call the transform. map() makes no cancellation check of
// its own.

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ambrel_address/ambrel_address.hpp"
#include "diagnostics/result.hpp"
#include "runtime/task.hpp"
#include "sync_runtime_models/case_path.hpp"

namespace records {

template <class Hop>
class ServerRoute {
 public:
  using Value = std::variant<std::monostate, std::vector<Hop>, ambrel_address::AmbrelAddress>;
  Value value;

  explicit ServerRoute(Value v) : value(std::move(v)) {}
  static ServerRoute direct() { return ServerRoute(Value(std::in_place_index<0>)); }
  static ServerRoute jumpHosts(std::vector<Hop> hops) { return ServerRoute(Value(std::in_place_index<1>, std::move(hops))); }
  static ServerRoute ambrel(ambrel_address::AmbrelAddress address) {
    return ServerRoute(Value(std::in_place_index<2>, std::move(address)));
  }

  bool isDirect() const noexcept { return value.index() == 0; }
  /// The hops of a jumpHosts route; null for another case.
  const std::vector<Hop>* hops() const noexcept { return std::get_if<1>(&value); }
  /// The address of an ambrel route; null for another case.
  const ambrel_address::AmbrelAddress* ambrelAddress() const noexcept { return std::get_if<2>(&value); }

  /// The case accessors in declaration order: direct, jumpHosts, ambrel.
  static const std::vector<sync_runtime_models::AnyCasePath<ServerRoute>>& allCasePaths() {
    static const std::vector<sync_runtime_models::AnyCasePath<ServerRoute>> paths = {
        {"direct", 0}, {"jumpHosts", 1}, {"ambrel", 2}};
    return paths;
  }

  /// The route over the transform's hop type, or the transform's first error.
  /// The route is copied: it need not outlive the call.
  template <class Transform>
  auto map(Transform transform) const {
    return mapped(*this, std::move(transform));
  }

  /// Same case, and equal hops in order or equal addresses.
  friend bool operator==(const ServerRoute& a, const ServerRoute& b) { return a.value == b.value; }

 private:
  template <class Transform>
  static auto mapped(ServerRoute self, Transform transform)
      -> runtime::Awaitable<diagnostics::Result<
          ServerRoute<typename std::invoke_result_t<Transform&, const Hop&>::value_type::value_type>,
          typename std::invoke_result_t<Transform&, const Hop&>::value_type::error_type>> {
    using Step = typename std::invoke_result_t<Transform&, const Hop&>::value_type;
    using NewHop = typename Step::value_type;
    using Out = ServerRoute<NewHop>;
    if (const auto* address = self.ambrelAddress()) co_return Out::ambrel(*address);
    const auto* list = self.hops();
    if (list == nullptr) co_return Out::direct();
    std::vector<NewHop> out;
    out.reserve(list->size());
    for (const auto& hop : *list) {
      // Named, not a temporary (docs/compiler-notes.md,
      // "A temporary in a co_await expression is destroyed twice when the coroutine throws later").
      auto pending = transform(hop);
      Step step = co_await std::move(pending);
      if (!step) co_return diagnostics::failure(std::move(step).error());
      out.push_back(std::move(*step));
    }
    co_return Out::jumpHosts(std::move(out));
  }
};

}  // namespace records
