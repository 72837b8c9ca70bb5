/*
 * Parses one JSON document into a boost::json value while refusing objects that name a key twice.
 * The parser drives Handler with events; Handler pushes values on a stack and keeps a set of keys
 * for each open object. After the run parse_strict_json looks at the repeat flag, the parser's
 * error and the length used, in that order, before it releases the value.
 */
#include "strict_json.hpp"

#include <set>
#include <string>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include "terminal_themes/theme_json.hpp"

namespace terminal_themes::detail {

namespace {

namespace json = boost::json;
using json::error_code;
using json::string_view;

// Builds the value as boost::json's own parser does, keeping the keys of each
// open object to refuse a repeat.
struct Handler {
  // The largest size_t, so these four set no practical limit.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  json::value_stack st;
  // The innermost object is last, so {"a":{"a":1}} passes while {"a":1,"a":2} doesn't.
  std::vector<std::set<std::string>> keys;
  std::string key;  // the key read so far
  bool repeated = false;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    keys.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t n, error_code&) {
    keys.pop_back();
    st.push_object(n);
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t n, error_code&) {
    st.push_array(n);
    return true;
  }
  // A key may arrive in pieces; on_key adds the last one, so the whole key is compared.
  bool on_key_part(string_view s, std::size_t, error_code&) {
    key.append(s.data(), s.size());
    st.push_chars(s);
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code& ec) {
    key.append(s.data(), s.size());
    if (!keys.back().insert(key).second) {
      repeated = true;
      // The parser stops on this error; key isn't cleared, so the caller can name it.
      ec = json::error::syntax;
      return false;
    }
    key.clear();
    st.push_key(s);
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    st.push_string(s);
    return true;
  }
  // The number callbacks below get the finished value, so its pieces can be ignored.
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, string_view, error_code&) {
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, string_view, error_code&) {
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, string_view, error_code&) {
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

}  // namespace

diagnostics::Result<json::value> parse_strict_json(std::string_view text) {
  json::basic_parser<Handler> p(json::parse_options{});
  p.handler().st.reset();
  error_code ec;
  // false means that no more input follows, so a cut-off document is an error.
  const std::size_t used = p.write_some(false, text.data(), text.size(), ec);
  // Must come before ec, which a repeat sets as well.
  if (p.handler().repeated)
    return diagnostics::Error(ThemeJsonErrc::RepeatedKey).with_field("key", p.handler().key);
  if (ec) return diagnostics::Error(ThemeJsonErrc::InvalidJSON).with_detail(ec.message());
  // For {} {} the parser stops after the first object and used falls short.
  if (used != text.size())
    return diagnostics::Error(ThemeJsonErrc::InvalidJSON).with_detail("data after the document");
  return p.handler().st.release();
}

}  // namespace terminal_themes::detail
