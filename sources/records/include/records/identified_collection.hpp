#pragma once
// An ordered collection keyed by each element's `id`: insertion order, at most
// one element per id. As JSON it is a plain array; reading an array in which an
// element repeats an earlier element's id fails with dataCorrupted,
// "Duplicate element at offset N" (N the repeating element's zero-based
// position), at the array's coding path.

#include <cstddef>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "records/json_coding.hpp"

namespace records {

template <class T>
class IdentifiedCollection {
 public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;

  IdentifiedCollection() = default;

  /// Appends `element` unless an element with its id is present; true when appended.
  bool append(T element) {
    if (contains(element.id)) return false;
    items_.push_back(std::move(element));
    return true;
  }
  template <class Id>
  bool contains(const Id& id) const {
    for (const auto& e : items_)
      if (e.id == id) return true;
    return false;
  }

  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  const T& operator[](std::size_t i) const { return items_[i]; }
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }
  const std::vector<T>& elements() const noexcept { return items_; }

  /// Equal when the elements are equal position by position.
  friend bool operator==(const IdentifiedCollection& a, const IdentifiedCollection& b) { return a.items_ == b.items_; }

 private:
  friend struct JsonCoding<IdentifiedCollection<T>>;
  std::vector<T> items_;
};

template <class T>
struct JsonCoding<IdentifiedCollection<T>> {
  static diagnostics::Result<IdentifiedCollection<T>> read(const boost::json::value& v, const CodingPath& at) {
    auto list = JsonCoding<std::vector<T>>::read(v, at);
    if (!list) return std::move(list).error();
    std::set<std::decay_t<decltype(std::declval<T>().id)>> seen;
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (!seen.insert((*list)[i].id).second)
        return json_error::dataCorrupted(at, std::string("Duplicate element at offset ").append(std::to_string(i)));
    }
    IdentifiedCollection<T> out;
    out.items_ = std::move(*list);
    return out;
  }
  static boost::json::value write(const IdentifiedCollection<T>& c) { return JsonCoding<std::vector<T>>::write(c.elements()); }
};

}  // namespace records
