#pragma once
// JSON forms and JSON-coded column values: one strict reader, one writer, and
// the keyed-object coding that every form of the schema shares.
//
// Reading (parse_json) is the kit's strict reader (strict_json/strict_json.hpp:
// no repeated key, no number beyond a double, at most 64 levels, valid UTF-8);
// what it refuses is dataCorrupted with its reason.
//
// Writing (serialize_json) gives compact text and refuses NaN and infinities
// (Boost.JSON would write NaN and Infinity, which no JSON reader takes) and
// strings that are not valid UTF-8, with JsonCodingErrc::InvalidValue.
//
// A type with a JSON form lists its keys in declaration order:
//
//   static constexpr auto keys() {
//     return std::tuple{key("credentialID", &SFTPConnectionForm::credentialID), ...};
//   }
//
// A std::optional field is an optional key: left out when absent (never
// written as null); missing or null reads as absent. Every other key is
// required. Decoding reads the keys in declaration order and the first failure
// ends it:
//   keyNotFound    a required key is missing
//   valueNotFound  a required key holds null
//   typeMismatch   a value of another JSON type (a string for a number, ...)
//   dataCorrupted  a value of the right type that is no value of the field's
//                  type: an enumeration text that names no case, text that is no
//                  UUID, a number that is not a whole number in the 64-bit range
//                  where an integer is expected; also text that is no JSON
// Keys the type does not list are ignored. Every error carries the coding path
// of the value concerned ("portForwards[1].kind") in its field "path". Keys are
// handed to the writer in declaration order.
//
// The folds over a type's keys are compiled once per type, in the records
// library (src/json_object_operations.hpp, instantiated by
// src/json_object_instances.cpp); the coding here reaches them through
// jsonObjectOperations<T>(). A type missing from that list fails to link.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "diagnostics/result.hpp"
#include "records/enums.hpp"
#include "records/values.hpp"

namespace records {

enum class JsonCodingErrc {
  KeyNotFound = 1,  ///< a required key is missing
  ValueNotFound,    ///< a required key holds null
  TypeMismatch,     ///< a value of another JSON type than the field takes
  DataCorrupted,    ///< no value of the field's type, or text that is no JSON
  InvalidValue,     ///< a value that JSON cannot hold (written)
};
const diagnostics::ErrorDomain& error_domain(JsonCodingErrc) noexcept;

/// Where a value sits in the document being read: the keys and array offsets
/// from the top. Lives on the stack of the reading functions; rendered only for
/// an error.
class CodingPath {
 public:
  CodingPath() = default;
  CodingPath key(std::string_view k) const noexcept { return CodingPath(this, k, 0, false); }
  CodingPath index(std::size_t i) const noexcept { return CodingPath(this, {}, i, true); }
  /// "portForwards[1].id"; "" at the top.
  std::string text() const;

 private:
  CodingPath(const CodingPath* parent, std::string_view k, std::size_t i, bool is_index) noexcept
      : parent_(parent), key_(k), index_(i), is_index_(is_index) {}
  const CodingPath* parent_ = nullptr;
  std::string_view key_;
  std::size_t index_ = 0;
  bool is_index_ = false;
};

namespace json_error {
diagnostics::Error keyNotFound(const CodingPath& at, std::string_view key);
diagnostics::Error valueNotFound(const CodingPath& at, std::string_view expected);
diagnostics::Error typeMismatch(const CodingPath& at, std::string_view expected, const boost::json::value& found);
diagnostics::Error dataCorrupted(const CodingPath& at, std::string description);
}  // namespace json_error

/// The JSON value of `text` (see the strict rules above); dataCorrupted otherwise.
diagnostics::Result<boost::json::value> parse_json(std::string_view text);
/// Compact JSON text of `v`; invalidValue for a non-finite number or a string
/// that is not valid UTF-8.
diagnostics::Result<std::string> serialize_json(const boost::json::value& v);

/// Reading and writing one value type as JSON:
///   static diagnostics::Result<T> read(const boost::json::value&, const CodingPath&);
///   static boost::json::value write(const T&);
template <class T, class = void>
struct JsonCoding;

/// One key of a type's JSON form.
template <class R, class T>
struct Key {
  using Owner = R;
  using Field = T;
  std::string_view name;
  T R::*field;
};
template <class R, class T>
constexpr Key<R, T> key(std::string_view name, T R::*field) {
  return {name, field};
}

template <class T>
concept JsonObject = requires { T::keys(); };

/// Reads a T from JSON text.
template <class T>
diagnostics::Result<T> decode_json(std::string_view text) {
  auto v = parse_json(text);
  if (!v) return std::move(v).error();
  return JsonCoding<T>::read(*v, CodingPath{});
}

/// Writes a T as compact JSON text.
template <class T>
diagnostics::Result<std::string> encode_json(const T& value) {
  return serialize_json(JsonCoding<T>::write(value));
}

/// The JSON coding and equality of a type with keys, made once per type.
/// Values are passed untyped: each function is only ever given values of the
/// type it was made for.
struct JsonObjectOperations {
  /// Reads the keys of `o` into a value-initialised value (the rules above).
  diagnostics::Result<void> (*read)(const boost::json::object& o, const CodingPath& at, void* out);
  boost::json::object (*write)(const void* in);
  bool (*equal)(const void* a, const void* b);
};

/// The operations of T, made on first use. Defined only where the library
/// instantiates it.
template <JsonObject T>
const JsonObjectOperations& jsonObjectOperations();

/// Equality of two values of a type with keys: field by field in declaration
/// order, texts as Unicode text, doubles by floating-point comparison.
template <JsonObject T>
bool fields_equal(const T& a, const T& b) {
  return jsonObjectOperations<T>().equal(&a, &b);
}

// ---- value types ----

template <>
struct JsonCoding<bool> {
  static diagnostics::Result<bool> read(const boost::json::value& v, const CodingPath& at);
  static boost::json::value write(bool b) { return boost::json::value(b); }
};

/// A 64-bit integer: a JSON integer, or a number without fraction in range.
template <>
struct JsonCoding<std::int64_t> {
  static diagnostics::Result<std::int64_t> read(const boost::json::value& v, const CodingPath& at);
  static boost::json::value write(std::int64_t i) { return boost::json::value(i); }
};

/// A double: any JSON number.
template <>
struct JsonCoding<double> {
  static diagnostics::Result<double> read(const boost::json::value& v, const CodingPath& at);
  static boost::json::value write(double d) { return boost::json::value(d); }
};

template <>
struct JsonCoding<std::string> {
  static diagnostics::Result<std::string> read(const boost::json::value& v, const CodingPath& at);
  static boost::json::value write(const std::string& s) { return boost::json::value(boost::json::string_view(s)); }
};

/// A UUID: its text in capital letters; read in either case.
template <>
struct JsonCoding<Uuid> {
  static diagnostics::Result<Uuid> read(const boost::json::value& v, const CodingPath& at);
  static boost::json::value write(const Uuid& id);
};

/// A stored enumeration: the case's raw text. JSON knows no fallback: a text
/// that names no case is dataCorrupted, for synced enumerations too.
template <StoredEnum E>
struct JsonCoding<E> {
  static diagnostics::Result<E> read(const boost::json::value& v, const CodingPath& at) {
    const auto* s = v.if_string();
    if (s == nullptr) return json_error::typeMismatch(at, "a string", v);
    auto e = fromRawValue<E>(std::string_view(s->data(), s->size()));
    if (!e) {
      std::string d = "Cannot take \"";
      d.append(s->data(), s->size()).append("\": it names no case");
      return json_error::dataCorrupted(at, std::move(d));
    }
    return *e;
  }
  static boost::json::value write(E e) {
    auto raw = rawValue(e);
    return boost::json::value(boost::json::string_view(raw.data(), raw.size()));
  }
};

/// A list: a JSON array, in order; the first element that fails fails the list.
template <class T>
struct JsonCoding<std::vector<T>> {
  static diagnostics::Result<std::vector<T>> read(const boost::json::value& v, const CodingPath& at) {
    const auto* a = v.if_array();
    if (a == nullptr) return json_error::typeMismatch(at, "an array", v);
    std::vector<T> out;
    out.reserve(a->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
      const CodingPath here = at.index(i);
      if ((*a)[i].is_null()) return json_error::valueNotFound(here, "a value");
      auto e = JsonCoding<T>::read((*a)[i], here);
      if (!e) return std::move(e).error();
      out.push_back(std::move(*e));
    }
    return out;
  }
  static boost::json::value write(const std::vector<T>& list) {
    boost::json::array a;
    a.reserve(list.size());
    for (const auto& e : list) a.push_back(JsonCoding<T>::write(e));
    return a;
  }
};

/// A type with keys: a JSON object.
template <JsonObject T>
struct JsonCoding<T> {
  static diagnostics::Result<T> read(const boost::json::value& v, const CodingPath& at) {
    const auto* o = v.if_object();
    if (o == nullptr) return json_error::typeMismatch(at, "an object", v);
    T out{};
    if (auto r = jsonObjectOperations<T>().read(*o, at, &out); !r) return std::move(r).error();
    return out;
  }
  static boost::json::value write(const T& in) { return jsonObjectOperations<T>().write(&in); }
};

}  // namespace records
