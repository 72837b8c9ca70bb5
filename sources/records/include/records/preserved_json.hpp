#pragma once
// Any JSON value, held so that it can be written again: the elements of a
// stored list that this version cannot read as what the list holds.
//
// Reading a JSON value tries, in this order: null, a Boolean, a number that is
// a whole number in the 64-bit range (integer), any other number (number), a
// string, an array, an object. An object's members are kept sorted by key, so
// two objects with the same members are equal, and hash alike, whatever their
// order in the text. An integer never equals a number, even of the same amount.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "diagnostics/result.hpp"
#include "records/hashing.hpp"

namespace records {

class PreservedJSON {
 public:
  enum class Kind { Boolean, Integer, Number, String, Array, Object, Null };
  using Array = std::vector<PreservedJSON>;
  using Object = std::vector<std::pair<std::string, PreservedJSON>>;

  PreservedJSON() : value_(std::in_place_index<6>) {}
  static PreservedJSON boolean(bool b) { return PreservedJSON(Value(std::in_place_index<0>, b)); }
  static PreservedJSON integer(std::int64_t i) { return PreservedJSON(Value(std::in_place_index<1>, i)); }
  static PreservedJSON number(double d) { return PreservedJSON(Value(std::in_place_index<2>, d)); }
  static PreservedJSON string(std::string s) { return PreservedJSON(Value(std::in_place_index<3>, std::move(s))); }
  static PreservedJSON array(Array a) { return PreservedJSON(Value(std::in_place_index<4>, std::move(a))); }
  /// The members sorted by key; a repeated key keeps its last value.
  static PreservedJSON object(Object members);
  static PreservedJSON null() { return PreservedJSON(); }

  /// The value of a parsed JSON value (parse_json refuses what none of the
  /// kinds could hold, such as a number beyond the range of a double).
  static PreservedJSON from(const boost::json::value& v);
  boost::json::value to_json() const;

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  const bool* if_boolean() const noexcept { return std::get_if<0>(&value_); }
  const std::int64_t* if_integer() const noexcept { return std::get_if<1>(&value_); }
  const double* if_number() const noexcept { return std::get_if<2>(&value_); }
  const std::string* if_string() const noexcept { return std::get_if<3>(&value_); }
  const Array* if_array() const noexcept { return std::get_if<4>(&value_); }
  const Object* if_object() const noexcept { return std::get_if<5>(&value_); }

  /// Same kind, equal payloads: numbers by double equality, texts as Unicode text.
  friend bool operator==(const PreservedJSON& a, const PreservedJSON& b);
  void hash(Hasher& h) const;

 private:
  using Value = std::variant<bool, std::int64_t, double, std::string, Array, Object, std::monostate>;
  explicit PreservedJSON(Value v) : value_(std::move(v)) {}
  Value value_;
};

}  // namespace records
