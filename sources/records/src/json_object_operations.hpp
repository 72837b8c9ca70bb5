/*
 * Each operation takes an object through an untyped pointer, casts it back to T and folds over the
 * tuple from T::keys(), handling one field per key. The three function pointers sit in one table
 * per type, so callers need no knowledge of the fields. The pointer passed in must really point to
 * a T, as nothing checks it.
 */
#pragma once
// The folds behind jsonObjectOperations<T>(): what each type's keys() lists,
// turned once into a reader, a writer and an equality function. Included only
// by the unit that instantiates the JSON-coded types of the schema
// (json_object_instances.cpp); every other unit codes them through
// records/json_coding.hpp.

#include <optional>
#include <tuple>

#include "records/json_coding.hpp"

namespace records {

namespace detail {

template <class T, class F>
void read_key(const boost::json::object& o, const CodingPath& at, T& out, const Key<T, F>& k,
              std::optional<diagnostics::Error>& failure) {
  // A comma fold cannot be left early, so once a failure is set the remaining keys are skipped
  // here. The first failure in keys() order is the one reported.
  if (failure) return;
  const boost::json::value* v = o.if_contains(boost::json::string_view(k.name.data(), k.name.size()));
  const CodingPath here = at.key(k.name);
  if constexpr (IsOptional<F>::value) {
    // For an optional field a missing key and null mean the same, and both clear whatever the
    // field held before.
    if (v == nullptr || v->is_null()) {
      (out.*(k.field)).reset();
      return;
    }
    auto r = JsonCoding<typename IsOptional<F>::Value>::read(*v, here);
    if (!r) {
      failure = std::move(r).error();
      return;
    }
    out.*(k.field) = std::move(*r);
  } else {
    if (v == nullptr) {
      // A missing key is reported at the enclosing object, a null at the key's own path.
      failure = json_error::keyNotFound(at, k.name);
      return;
    }
    if (v->is_null()) {
      failure = json_error::valueNotFound(here, "a value");
      return;
    }
    auto r = JsonCoding<F>::read(*v, here);
    if (!r) {
      failure = std::move(r).error();
      return;
    }
    out.*(k.field) = std::move(*r);
  }
}

template <class T, class F>
void write_key(boost::json::object& o, const T& in, const Key<T, F>& k) {
  const boost::json::string_view name(k.name.data(), k.name.size());
  if constexpr (IsOptional<F>::value) {
    // An empty optional writes no key at all, which read_key turns back into an empty field.
    if (in.*(k.field)) o.emplace(name, JsonCoding<typename IsOptional<F>::Value>::write(*(in.*(k.field))));
  } else {
    o.emplace(name, JsonCoding<F>::write(in.*(k.field)));
  }
}

}  // namespace detail

namespace detail {

template <JsonObject T>
diagnostics::Result<void> read_object(const boost::json::object& o, const CodingPath& at, void* untyped) {
  T& out = *static_cast<T*>(untyped);
  std::optional<diagnostics::Error> failure;
  std::apply([&](const auto&... k) { (read_key(o, at, out, k, failure), ...); }, T::keys());
  // Fields read before the failure have already been changed, so the object is then only partly
  // filled.
  if (failure) return std::move(*failure);
  return {};
}

template <JsonObject T>
boost::json::object write_object(const void* untyped) {
  const T& in = *static_cast<const T*>(untyped);
  boost::json::object o;
  std::apply([&](const auto&... k) { (write_key(o, in, k), ...); }, T::keys());
  return o;
}

template <JsonObject T>
bool objects_equal(const void* a, const void* b) {
  const T& x = *static_cast<const T*>(a);
  const T& y = *static_cast<const T*>(b);
  // Comparison stops at the first unequal field. Fields that keys() does not list have no effect
  // on the result.
  return std::apply([&](const auto&... k) { return (value_equal(x.*(k.field), y.*(k.field)) && ...); }, T::keys());
}

}  // namespace detail

template <JsonObject T>
const JsonObjectOperations& jsonObjectOperations() {
  static const JsonObjectOperations operations{&detail::read_object<T>, &detail::write_object<T>,
                                               &detail::objects_equal<T>};
  return operations;
}

}  // namespace records
