/*
 * Turns Boost.JSON values into an owned tree and back, so that JSON can be kept, compared and
 * hashed without a schema. from builds the tree recursively and passes object members through
 * object, which sorts them by key and drops duplicates. Equality and hashing walk members in that
 * order, so two objects that differ only in member order compare equal. to_json writes the sorted
 * form, not the order first read.
 */
#include "records/preserved_json.hpp"

#include <algorithm>
#include <cmath>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "records/values.hpp"

namespace records {

namespace json = boost::json;

PreservedJSON PreservedJSON::object(Object members) {
  // The sort must be stable: equal keys keep their input order, so the loop below lets the last
  // duplicate win. Members b:1, a:2, b:3 become a:2, b:3.
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Object unique;
  unique.reserve(members.size());
  for (auto& m : members) {
    if (!unique.empty() && unique.back().first == m.first) {
      unique.back().second = std::move(m.second);
    } else {
      unique.push_back(std::move(m));
    }
  }
  return PreservedJSON(Value(std::in_place_index<5>, std::move(unique)));
}

PreservedJSON PreservedJSON::from(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return null();
    case json::kind::bool_:
      return boolean(v.get_bool());
    case json::kind::int64:
      return integer(v.get_int64());
    case json::kind::uint64:
      // Becomes a double because integers here are signed 64-bit; above 2^53 the value may be
      // rounded.
      return number(static_cast<double>(v.get_uint64()));
    case json::kind::double_: {
      double d = v.get_double();
      // Whole doubles become integers, so 1.0 and 1 yield the same value, while 1.5 stays a
      // number. The upper bound is exclusive because 2^63 does not fit in int64 and the cast would
      // be undefined.
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        return integer(static_cast<std::int64_t>(d));
      return number(d);
    }
    case json::kind::string:
      return string(std::string(v.get_string().data(), v.get_string().size()));
    case json::kind::array: {
      Array a;
      a.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) a.push_back(from(e));
      return array(std::move(a));
    }
    case json::kind::object: {
      Object o;
      o.reserve(v.get_object().size());
      for (const auto& m : v.get_object()) o.emplace_back(std::string(m.key().data(), m.key().size()), from(m.value()));
      return object(std::move(o));
    }
  }
  return null();
}

json::value PreservedJSON::to_json() const {
  switch (kind()) {
    case Kind::Boolean:
      return json::value(*if_boolean());
    case Kind::Integer:
      return json::value(*if_integer());
    case Kind::Number:
      return json::value(*if_number());
    case Kind::String:
      return json::value(json::string_view(*if_string()));
    case Kind::Array: {
      json::array a;
      a.reserve(if_array()->size());
      for (const auto& e : *if_array()) a.push_back(e.to_json());
      return a;
    }
    case Kind::Object: {
      json::object o;
      for (const auto& [k, e] : *if_object()) o.emplace(json::string_view(k), e.to_json());
      return o;
    }
    case Kind::Null:
      break;
  }
  return nullptr;
}

bool operator==(const PreservedJSON& a, const PreservedJSON& b) {
  if (a.value_.index() != b.value_.index()) return false;
  switch (a.kind()) {
    case PreservedJSON::Kind::String:
      // String values compare through text_equal, whereas the object keys below must match
      // exactly.
      return text_equal(*a.if_string(), *b.if_string());
    case PreservedJSON::Kind::Object: {
      const auto& x = *a.if_object();
      const auto& y = *b.if_object();
      if (x.size() != y.size()) return false;
      // Comparing by position is enough because both member lists are sorted and free of
      // duplicates.
      for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i].first != y[i].first || !(x[i].second == y[i].second)) return false;
      return true;
    }
    default:
      return a.value_ == b.value_;
  }
}

void PreservedJSON::hash(Hasher& h) const {
  h.byte(static_cast<std::uint8_t>(kind()));
  switch (kind()) {
    case Kind::Boolean:
      h.boolean(*if_boolean());
      break;
    case Kind::Integer:
      h.integer(*if_integer());
      break;
    case Kind::Number:
      h.number(*if_number());
      break;
    case Kind::String:
      h.text(*if_string());
      break;
    case Kind::Array:
      // The size goes in before the elements so that nesting shows: without it [[1], 2] and [[1,
      // 2]] would feed the hasher the same sequence.
      h.integer(static_cast<std::int64_t>(if_array()->size()));
      for (const auto& e : *if_array()) e.hash(h);
      break;
    case Kind::Object:
      h.integer(static_cast<std::int64_t>(if_object()->size()));
      for (const auto& [k, e] : *if_object()) {
        h.bytes(k);
        e.hash(h);
      }
      break;
    case Kind::Null:
      break;
  }
}

}  // namespace records
