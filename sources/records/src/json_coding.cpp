/*
 * Converts between JSON text, Boost.JSON values and C++ scalars, and reports failures as errors
 * that say where in the document they arose. Text comes in through the strict parser, and the
 * typed readers then check each value's kind against the CodingPath they are given. Going out, a
 * whole value is checked before it is serialized. Readers return errors instead of throwing them,
 * so a caller can stop at the first one.
 */
#include "records/json_coding.hpp"

#include <cmath>

#include <boost/json/serialize.hpp>

#include "encoding/utf8.hpp"
#include "strict_json/strict_json.hpp"

namespace records {

namespace json = boost::json;
using diagnostics::Error;
using diagnostics::Result;

const diagnostics::ErrorDomain& error_domain(JsonCodingErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "JsonCodingError",
      {{JsonCodingErrc::KeyNotFound, "keyNotFound", "A required key is missing."},
       {JsonCodingErrc::ValueNotFound, "valueNotFound", "A required value is null."},
       {JsonCodingErrc::TypeMismatch, "typeMismatch", "A value is of the wrong JSON type."},
       {JsonCodingErrc::DataCorrupted, "dataCorrupted", "The data is not valid."},
       {JsonCodingErrc::InvalidValue, "invalidValue", "The value cannot be written as JSON."}}};
  return domain;
}

// The path is a linked list from the innermost step to the root, so the steps are collected first
// and printed in reverse. The root has no parent and adds nothing, which makes its text empty. Key
// "hosts", index 2, key "port" gives hosts[2].port. The parents are held by pointer and must still
// be alive here.
std::string CodingPath::text() const {
  std::vector<const CodingPath*> chain;
  for (const CodingPath* p = this; p != nullptr && p->parent_ != nullptr; p = p->parent_) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->is_index_) {
      out.append("[").append(std::to_string((*it)->index_)).append("]");
    } else {
      if (!out.empty()) out.append(".");
      out.append((*it)->key_);
    }
  }
  return out;
}

namespace json_error {
namespace {

std::string_view kind_of(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "a Boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "a number";
    case json::kind::string:
      return "a string";
    case json::kind::array:
      return "an array";
    case json::kind::object:
      return "an object";
  }
  return "a value";
}

Error at_path(JsonCodingErrc code, const CodingPath& at, std::string message) {
  auto path = at.text();
  // An error at the root gets no suffix, as there is no path to show. The path is copied into the
  // message here and moved into the field only afterwards.
  if (!path.empty()) message.append(" (at ").append(path).append(")");
  return Error(code, std::move(message)).with_field("path", std::move(path));
}

}  // namespace

// The path names the object that lacks the key, not the key itself, which appears only in the
// message.
Error keyNotFound(const CodingPath& at, std::string_view key) {
  std::string m = "No value for the key \"";
  m.append(key).append("\"");
  return at_path(JsonCodingErrc::KeyNotFound, at, std::move(m));
}

Error valueNotFound(const CodingPath& at, std::string_view expected) {
  std::string m = "Expected ";
  m.append(expected).append(" but found null");
  return at_path(JsonCodingErrc::ValueNotFound, at, std::move(m));
}

Error typeMismatch(const CodingPath& at, std::string_view expected, const json::value& found) {
  std::string m = "Expected ";
  m.append(expected).append(" but found ").append(kind_of(found));
  return at_path(JsonCodingErrc::TypeMismatch, at, std::move(m));
}

// Unlike the other builders, this one leaves the description as given and puts the path only in
// the field, where it is empty for the root.
Error dataCorrupted(const CodingPath& at, std::string description) {
  auto path = at.text();
  return Error(JsonCodingErrc::DataCorrupted, std::move(description)).with_field("path", std::move(path));
}

}  // namespace json_error

namespace {

// Whether every number is finite and every string and key valid UTF-8.
bool writable(const json::value& v) {
  // Containers are searched depth first and the search ends at the first unwritable part.
  // Integers, Booleans and null need no check and take the default branch.
  switch (v.kind()) {
    case json::kind::double_:
      return std::isfinite(v.get_double());
    case json::kind::string:
      return encoding::is_valid_utf8(std::string_view(v.get_string().data(), v.get_string().size()));
    case json::kind::array:
      for (const auto& e : v.get_array())
        if (!writable(e)) return false;
      return true;
    case json::kind::object:
      for (const auto& m : v.get_object())
        if (!encoding::is_valid_utf8(std::string_view(m.key().data(), m.key().size())) || !writable(m.value()))
          return false;
      return true;
    default:
      return true;
  }
}

}  // namespace

Result<json::value> parse_json(std::string_view text) {
  auto v = strict_json::parse(text);
  // A parse failure concerns the text as a whole, so it is reported at the root path.
  if (!v) return json_error::dataCorrupted(CodingPath{}, v.error().to_string());
  return std::move(*v);
}

Result<std::string> serialize_json(const json::value& v) {
  // The check has to come before serializing, because json::serialize does not report these values
  // as errors.
  if (!writable(v))
    return Error(JsonCodingErrc::InvalidValue, "A number that is not finite, or text that is not UTF-8, cannot be written as JSON");
  return json::serialize(v);
}

Result<bool> JsonCoding<bool>::read(const json::value& v, const CodingPath& at) {
  if (!v.is_bool()) return json_error::typeMismatch(at, "a Boolean", v);
  return v.get_bool();
}

Result<std::int64_t> JsonCoding<std::int64_t>::read(const json::value& v, const CodingPath& at) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() || v.is_double()) {
    // A whole number written with a fraction or exponent (22.0, 2e1) is still that number.
    if (v.is_double()) {
      double d = v.get_double();
      // Both limits are exact doubles. The lower one, -2^63, fits and is included; the upper one,
      // 2^63, is one past the largest int64 and is excluded, since casting it would be undefined.
      // So 2e1 gives 20, while 22.5 fails the trunc test. NaN fails that test too, and infinity
      // fails the range.
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        return static_cast<std::int64_t>(d);
    }
    // Unsigned values arrive here without a conversion attempt. The error is DataCorrupted and not
    // TypeMismatch because the value is a number, only not a usable one.
    return json_error::dataCorrupted(at, std::string("The number ")
                                             .append(json::serialize(v))
                                             .append(" is not a whole number in the 64-bit range"));
  }
  return json_error::typeMismatch(at, "an integer", v);
}

Result<double> JsonCoding<double>::read(const json::value& v, const CodingPath& at) {
  if (v.is_double()) return v.get_double();
  // Integers are accepted, so 12 reads as 12.0. Beyond 2^53 a double cannot hold every whole
  // number: 9007199254740993 becomes 9007199254740992.
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return json_error::typeMismatch(at, "a number", v);
}

Result<std::string> JsonCoding<std::string>::read(const json::value& v, const CodingPath& at) {
  const auto* s = v.if_string();
  if (s == nullptr) return json_error::typeMismatch(at, "a string", v);
  // The size is passed along so that a string with an embedded NUL is copied whole.
  return std::string(s->data(), s->size());
}

Result<Uuid> JsonCoding<Uuid>::read(const json::value& v, const CodingPath& at) {
  const auto* s = v.if_string();
  if (s == nullptr) return json_error::typeMismatch(at, "a string", v);
  // A string of the wrong form is corrupted data; only a value that is no string at all is a type
  // mismatch.
  auto id = parse_uuid(std::string_view(s->data(), s->size()));
  if (!id) return json_error::dataCorrupted(at, std::string("Invalid UUID string: ").append(s->data(), s->size()));
  return *id;
}

json::value JsonCoding<Uuid>::write(const Uuid& id) {
  std::string text = uuid_text(id);
  // Hexadecimal letters are written in upper case, so "3fa8" becomes "3FA8"; digits and hyphens
  // stay as they are.
  for (char& c : text)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return json::value(json::string_view(text));
}

}  // namespace records
