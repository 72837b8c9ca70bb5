/*
 * Turns text into a Boost.JSON value by running basic_parser over a handler that gets each token
 * as a callback and builds the value on a value_stack. Beside the stack, the handler keeps the
 * keys of the open objects and the text of the key or number being read. A callback that refuses
 * stores its own error in `problem` and stops the parser, and parse returns that error ahead of
 * the parser's own code.
 */
#include "strict_json/strict_json.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

namespace strict_json {

namespace json = boost::json;

const diagnostics::ErrorDomain& error_domain(JsonErrc) noexcept {
  // Built on the first call and shared afterwards, so the returned reference stays valid; the
  // argument only selects the overload.
  static const diagnostics::ErrorDomain domain{
      "JsonError",
      {{JsonErrc::Invalid, "invalid", "The given data was not valid JSON."},
       {JsonErrc::RepeatedKey, "repeatedKey", "An object repeats a key."},
       {JsonErrc::NumberOutOfRange, "numberOutOfRange", "A number does not fit in a double."}}};
  return domain;
}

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
    // One set per open object, the innermost last. In {"o":{"k":1},"p":{"k":2}} each inner object
    // gets a fresh set, so the second k is no repeat.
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
    // A key can arrive in pieces: key_ joins them for the repeat check, while the stack joins its
    // own copy for the value.
    key_.append(s.data(), s.size());
    st.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    key_.append(s.data(), s.size());
    if (!keys_.back().insert(key_).second) {
      std::string m = "The object repeats the key \"";
      m.append(key_).append("\"");
      problem = diagnostics::Error(JsonErrc::RepeatedKey, std::move(m)).with_field("key", key_);
      return refuse(ec);
    }
    key_.clear();
    // The stack already holds the earlier pieces, so it gets only the last one; passing the joined
    // key would repeat them.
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
    // Kept in case the number proves to be a double, whose whole text on_double needs; the integer
    // callbacks clear it so that it cannot run into the next number.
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
    // from_chars reports overflow and underflow with the same code, so d tells them apart: 1e-400
    // gives a d of 0, which is kept, while 1e400 gives infinity and falls through to the refusal.
    if (err == std::errc::result_out_of_range && whole && std::isfinite(d) && std::fabs(d) < 1) {
      exact = d;  // too small for a double: as near zero as Boost.JSON reads it
    } else if (err != std::errc() || !whole || !std::isfinite(exact)) {
      std::string m = "The number ";
      m.append(number_).append(" does not fit in a double");
      problem = diagnostics::Error(JsonErrc::NumberOutOfRange, std::move(m)).with_field("number", number_);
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
  diagnostics::Error problem;

 private:
  static bool refuse(json::error_code& ec) {
    // This code only stops the parser; parse reports `problem` instead, so `problem` must be set
    // before refusing.
    ec = json::error::syntax;
    return false;
  }
  std::vector<std::unordered_set<std::string>> keys_;
  std::string key_;
  std::string number_;
};

}  // namespace

diagnostics::Result<json::value> parse(std::string_view text) {
  json::parse_options options;
  options.max_depth = kMaxDepth;
  json::basic_parser<StrictHandler> p(options, json::storage_ptr());
  json::error_code ec;
  // The false says that no more text follows, so a document cut short is an error and not a pause.
  const std::size_t used = p.write_some(false, text.data(), text.size(), ec);
  // write_some stops after the first document: for "{} x" it uses less than the whole text without
  // an error of its own.
  if (!ec && used < text.size()) ec = json::error::extra_data;
  if (ec) {
    if (p.handler().problem) return std::move(p.handler().problem);
    return diagnostics::Error(JsonErrc::Invalid,
                              std::string("The given data was not valid JSON: ").append(ec.message()));
  }
  return p.handler().st.release();
}

}  // namespace strict_json
