#include "records/json_coding.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_stack.hpp>

#include "encoding/utf8.hpp"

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
  if (!path.empty()) message.append(" (at ").append(path).append(")");
  return Error(code, std::move(message)).with_field("path", std::move(path));
}

}  // namespace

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

Error dataCorrupted(const CodingPath& at, std::string description) {
  auto path = at.text();
  return Error(JsonCodingErrc::DataCorrupted, std::move(description)).with_field("path", std::move(path));
}

}  // namespace json_error

namespace {

// Builds the value as Boost.JSON's own parser does, and refuses what that
// parser would let through: a repeated key and a number that overflows.
class StrictHandler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  explicit StrictHandler(json::storage_ptr sp) : st(std::move(sp)) {}

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    keys_.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t n, json::error_code&) {
    keys_.pop_back();
    st.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    st.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    key_.append(s.data(), s.size());
    if (!keys_.back().insert(key_).second) {
      problem = "The object repeats the key \"";
      problem.append(key_).append("\"");
      return refuse(ec);
    }
    key_.clear();
    st.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    number_.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number_.clear();
    st.push_uint64(u);
    return true;
  }
  // Boost.JSON 1.81 reads some decimals one unit in the last place off, so a
  // double written and read back would change; the number's text is read again
  // with correct rounding.
  bool on_double(double d, json::string_view s, json::error_code& ec) {
    number_.append(s.data(), s.size());
    double exact = 0;
    auto [end, err] = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
    const bool whole = end == number_.data() + number_.size();
    if (err == std::errc::result_out_of_range && whole && std::isfinite(d) && std::fabs(d) < 1) {
      exact = d;  // too small for a double: as near zero as Boost.JSON reads it
    } else if (err != std::errc() || !whole || !std::isfinite(exact)) {
      problem = "The number ";
      problem.append(number_).append(" does not fit in a double");
      return refuse(ec);
    }
    number_.clear();
    st.push_double(exact);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  json::value_stack st;
  std::string problem;

 private:
  static bool refuse(json::error_code& ec) {
    ec = json::error::syntax;
    return false;
  }
  std::vector<std::unordered_set<std::string>> keys_;
  std::string key_;
  std::string number_;
};

// Whether every number is finite and every string and key valid UTF-8.
bool writable(const json::value& v) {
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
  json::parse_options options;
  options.max_depth = 64;
  json::basic_parser<StrictHandler> p(options, json::storage_ptr());
  json::error_code ec;
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = json::error::extra_data;
  if (ec) {
    std::string why = p.handler().problem.empty() ? std::string("The given data was not valid JSON: ").append(ec.message())
                                                  : p.handler().problem;
    return json_error::dataCorrupted(CodingPath{}, std::move(why));
  }
  return p.handler().st.release();
}

Result<std::string> serialize_json(const json::value& v) {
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
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        return static_cast<std::int64_t>(d);
    }
    return json_error::dataCorrupted(at, std::string("The number ")
                                             .append(json::serialize(v))
                                             .append(" is not a whole number in the 64-bit range"));
  }
  return json_error::typeMismatch(at, "an integer", v);
}

Result<double> JsonCoding<double>::read(const json::value& v, const CodingPath& at) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return json_error::typeMismatch(at, "a number", v);
}

Result<std::string> JsonCoding<std::string>::read(const json::value& v, const CodingPath& at) {
  const auto* s = v.if_string();
  if (s == nullptr) return json_error::typeMismatch(at, "a string", v);
  return std::string(s->data(), s->size());
}

Result<Uuid> JsonCoding<Uuid>::read(const json::value& v, const CodingPath& at) {
  const auto* s = v.if_string();
  if (s == nullptr) return json_error::typeMismatch(at, "a string", v);
  auto id = parse_uuid(std::string_view(s->data(), s->size()));
  if (!id) return json_error::dataCorrupted(at, std::string("Invalid UUID string: ").append(s->data(), s->size()));
  return *id;
}

json::value JsonCoding<Uuid>::write(const Uuid& id) {
  std::string text = uuid_text(id);
  for (char& c : text)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return json::value(json::string_view(text));
}

}  // namespace records
