#pragma once

// Case paths over an enumeration with payloads, held as a std::variant whose
// alternatives are in declaration order. A case path extracts its case's
// payload from a value (nothing for another case) and embeds a payload into a
// value of that case. `Root` has `using Value = std::variant<...>`, a member
// `value` and a constructor from Value.

#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace sync_runtime_models {

template <class Root, std::size_t I>
struct CasePath {
  using Payload = std::variant_alternative_t<I, typename Root::Value>;
  static constexpr std::size_t index = I;
  std::string_view name;

  std::optional<Payload> extract(const Root& root) const {
    if (root.value.index() != I) return std::nullopt;
    return std::get<I>(root.value);
  }
  Root embed(Payload payload) const {
    return Root(typename Root::Value(std::in_place_index<I>, std::move(payload)));
  }
};

// A case path with its payload type erased, so that all of a type's paths fit
// in one collection.
template <class Root>
struct AnyCasePath {
  std::string_view name;
  std::size_t index = 0;

  bool matches(const Root& root) const { return root.value.index() == index; }
  friend bool operator==(const AnyCasePath& a, const AnyCasePath& b) { return a.index == b.index; }
};

// The path of the case that `root` holds, looked up in `all`.
template <class Root>
const AnyCasePath<Root>& casePathOf(const std::vector<AnyCasePath<Root>>& all, const Root& root) {
  return all.at(root.value.index());
}

}  // namespace sync_runtime_models
