/*
 * Tests the JSON layer from the bottom up: the text reader and writer, then typed decoding of
 * scalars and UUIDs, then records, collections of records and preserved values. Text goes through
 * parse_json or decode_json, and what comes back is a result whose error is matched by its
 * JsonCodingErrc and, for records, by the path field that path_of pulls out. The writer is checked
 * by sending its output back through decode_json or by comparing exact text. The tests share no
 * state, so each can run alone and in any order.
 */
#include "records/json_coding.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <boost/json/serialize.hpp>

#include "records/identified_collection.hpp"
#include "records/preserved_json.hpp"
#include "records/ssh_port_forward.hpp"

namespace {

using namespace records;
namespace json = boost::json;

std::string path_of(const diagnostics::Error& e) {
  for (const auto& [name, value] : e.fields())
    if (name == "path") return value;
  return "<none>";
}

TEST(JsonCoding, TheReaderRefusesWhatBoostJsonWouldTakeSilently) {
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {
      {R"({"a":1,"b":2})", true},
      {R"({"a":1,"a":2})", false},              // a repeated key: not "the last one wins"
      {R"({"o":{"k":1},"p":{"k":2}})", true},   // the same key in two objects
      {R"([{"k":1,"k":1}])", false},            // a repeat inside an element
      {R"({"a\u0062":1,"ab":2})", false},       // the same key spelt with an escape
      {"1e400", false},                         // beyond a double: not infinity
      {"-1e400", false},
      {"1e308", true},
      {"18446744073709551615", true},           // fits an unsigned 64-bit integer
      {"99999999999999999999999", true},        // read as a double
      {"[1,]", false},
      {"{} x", false},
      {"", false},
      {"NaN", false},
      {"\"\xff\"", false},                      // not UTF-8
      {"// c\n1", false},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.text);
    EXPECT_EQ(static_cast<bool>(v), c.ok) << c.text;
    if (!v) {
      EXPECT_TRUE(v.error().is(JsonCodingErrc::DataCorrupted)) << c.text;
    }
  }
  // Nesting is bounded (64 levels), so hostile input cannot exhaust the stack.
  EXPECT_TRUE(parse_json(std::string(64, '[') + std::string(64, ']')));
  // 64 and 65 pin both sides of the limit. The closing brackets matter here: with them the text is
  // well formed, so depth is the one reason left to refuse it.
  EXPECT_FALSE(parse_json(std::string(65, '[') + std::string(65, ']')));
  EXPECT_FALSE(parse_json(std::string(100000, '[')));
}

TEST(JsonCoding, TheWriterRefusesNonFiniteNumbersAndInvalidText) {
  // The number sits inside an object inside an array, so the writer has to look for non-finite
  // values at every depth and not just at the root.
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    auto text = serialize_json(json::array{1, json::object{{"x", d}}});
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().is(JsonCodingErrc::InvalidValue));
  }
  // The byte 0xC3 opens a two-byte UTF-8 sequence and nothing follows it, so the text is invalid.
  // It is tried as a value and then as a key, since both end up in the output as strings.
  EXPECT_FALSE(serialize_json(json::value("\xc3")));
  EXPECT_FALSE(serialize_json(json::object{{"\xc3", 1}}));
  // Finite doubles come back exactly (Boost.JSON's own reading is off by one
  // unit in the last place for some of them).
  std::vector<double> doubles = {0.1, 30.0, -0.0, 1e-300, 1.7976931348623157e308, 5.432777777777778e39,
                                 4.9406564584124654e-324};
  // A fixed seed makes the sequence the same on every run, so a failing double can be reproduced.
  // The seed must not be zero: shifts and exclusive-ors of zero give zero again, and all 5000
  // rounds would test the same number.
  std::uint64_t bits = 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < 5000; ++i) {
    bits ^= bits << 13;
    bits ^= bits >> 7;
    bits ^= bits << 17;
    double d = 0;
    // Reads the 64 random bits as a double, which spreads the samples over all exponents instead
    // of a narrow range. Patterns that come out as NaN or infinity are dropped in the next step,
    // because the writer refuses them.
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) doubles.push_back(d);
  }
  for (double d : doubles) {
    auto text = serialize_json(json::value(d));
    ASSERT_TRUE(text);
    auto back = decode_json<double>(*text);
    ASSERT_TRUE(back) << *text;
    EXPECT_EQ(*back, d) << *text;
  }
  EXPECT_EQ(decode_json<double>("1e-400").value(), 0.0);  // below the smallest double: zero, not an error
}

// Separates two kinds of failure. A JSON number that is no 64-bit integer, such as 22.5 or 1e20,
// is DataCorrupted, while a string or boolean in its place is TypeMismatch.
TEST(JsonCoding, ScalarsReadTheirJsonTypeOnly) {
  // `error` is read only when `integer` is empty, so the {} in the successful rows has no effect.
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> integer;
    JsonCodingErrc error;
  } ints[] = {
      {"22", 22, {}},
      {"-5", -5, {}},
      {"22.0", 22, {}},  // a whole number, written with a fraction
      {"2e1", 20, {}},
      {"22.5", std::nullopt, JsonCodingErrc::DataCorrupted},
      {"1e20", std::nullopt, JsonCodingErrc::DataCorrupted},
      {"9223372036854775808", std::nullopt, JsonCodingErrc::DataCorrupted},
      {"\"22\"", std::nullopt, JsonCodingErrc::TypeMismatch},
      {"true", std::nullopt, JsonCodingErrc::TypeMismatch},
  };
  // The row 9223372036854775808 is one more than the largest std::int64_t. It parses as a JSON
  // number and must then fail the range check instead of wrapping round to a negative value.
  for (const auto& c : ints) {
    auto v = decode_json<std::int64_t>(c.text);
    if (c.integer) {
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(*v, *c.integer);
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_TRUE(v.error().is(c.error)) << c.text << ": " << v.error().report();
    }
  }
  EXPECT_EQ(decode_json<double>("3").value(), 3.0);
  EXPECT_TRUE(decode_json<double>("\"3\"").error().is(JsonCodingErrc::TypeMismatch));
  EXPECT_TRUE(decode_json<bool>("1").error().is(JsonCodingErrc::TypeMismatch));
  EXPECT_TRUE(decode_json<std::string>("null").error().is(JsonCodingErrc::TypeMismatch));
}

// Case is lost on reading: both spellings give equal values, and encoding the one read from small
// letters yields capitals. The shortened text at the end has the right JSON type, a string, so it
// fails as DataCorrupted and not as TypeMismatch.
TEST(JsonCoding, UuidsAreWrittenInCapitalsAndReadInEitherCase) {
  auto lower = decode_json<Uuid>("\"0f8fad5b-d9cb-469f-a165-70867728950e\"");
  auto upper = decode_json<Uuid>("\"0F8FAD5B-D9CB-469F-A165-70867728950E\"");
  ASSERT_TRUE(lower);
  ASSERT_TRUE(upper);
  EXPECT_EQ(*lower, *upper);
  EXPECT_EQ(encode_json(*lower).value(), "\"0F8FAD5B-D9CB-469F-A165-70867728950E\"");
  EXPECT_TRUE(decode_json<Uuid>("\"0f8fad5b\"").error().is(JsonCodingErrc::DataCorrupted));
}

// A path names the place where decoding stopped. A missing key is reported against the object that
// lacks it, here the root with its empty path, whereas a key that is present but null is reported
// under its own name.
TEST(JsonCoding, ObjectsReportTheFirstFailureWithItsPath) {
  struct Case {
    std::string_view text;
    JsonCodingErrc error;
    std::string path;
  } cases[] = {
      {R"({"kind":"local","port":1,"destinationHost":"h","destinationPort":2})", JsonCodingErrc::KeyNotFound, ""},
      {R"({"id":null,"kind":"local","port":1,"destinationHost":"h","destinationPort":2})",
       JsonCodingErrc::ValueNotFound, "id"},
      {R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","kind":"Local","port":1,"destinationHost":"h","destinationPort":2})",
       JsonCodingErrc::DataCorrupted, "kind"},
      // The first failing key in declaration order wins: "port" before "destinationPort".
      {R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","kind":"local","port":"1","destinationHost":"h","destinationPort":null})",
       JsonCodingErrc::TypeMismatch, "port"},
      {R"([1])", JsonCodingErrc::TypeMismatch, ""},
  };
  for (const auto& c : cases) {
    auto v = decode_json<SSHPortForward>(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_TRUE(v.error().is(c.error)) << c.text << ": " << v.error().report();
    EXPECT_EQ(path_of(v.error()), c.path) << c.text;
  }
  // Element 0 is valid and element 1 has a number for its host, so the expected path
  // "[1].destinationHost" shows a zero-based index followed by the key.
  auto nested = decode_json<std::vector<SSHPortForward>>(
      R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","kind":"local","port":1,"destinationHost":"h","destinationPort":2},
          {"id":"0f8fad5b-d9cb-469f-a165-70867728950f","kind":"remote","port":1,"destinationHost":7,"destinationPort":2}])");
  ASSERT_FALSE(nested);
  EXPECT_EQ(path_of(nested.error()), "[1].destinationHost");
}

// `a` and `b` carry the same id in different letter case and differ in the other fields; `c` has
// another id. A repeat is therefore judged by the decoded id alone, not by the text or the whole
// record.
TEST(JsonCoding, IdentifiedCollectionsRefuseARepeatedId) {
  const std::string a = R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","kind":"local","port":1,"destinationHost":"h","destinationPort":2})";
  const std::string b = R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","kind":"remote","port":3,"destinationHost":"g","destinationPort":4})";
  const std::string c = R"({"id":"1f8fad5b-d9cb-469f-a165-70867728950e","kind":"dynamic","port":5,"destinationHost":"","destinationPort":0})";
  auto twice = decode_json<IdentifiedCollection<SSHPortForward>>("[" + a + "," + b + "]");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is(JsonCodingErrc::DataCorrupted));
  EXPECT_EQ(twice.error().to_string(), "Duplicate element at offset 1");
  // The offset is the position of the later element, not of the one it repeats: with a, c, b it is
  // 2, although the first holder of the id is at 0.
  auto later = decode_json<IdentifiedCollection<SSHPortForward>>("[" + a + "," + c + "," + b + "]");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().to_string(), "Duplicate element at offset 2");
  auto fine = decode_json<IdentifiedCollection<SSHPortForward>>("[" + a + "," + c + "]");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->size(), 2u);
  auto copy = *fine;
  // Adding an id that is already there returns false and leaves the collection as it was, which
  // the comparison after it confirms.
  EXPECT_FALSE(copy.append((*fine)[0]));
  EXPECT_EQ(copy, *fine);
}

TEST(JsonCoding, PreservedValuesKeepKindAndCompareOrderFree) {
  auto read = [](std::string_view text) { return PreservedJSON::from(parse_json(text).value()); };
  EXPECT_EQ(read("1").kind(), PreservedJSON::Kind::Integer);
  EXPECT_EQ(read("1.5").kind(), PreservedJSON::Kind::Number);
  // This value is above the signed 64-bit maximum, so it is kept as Number even though it was
  // written without a fraction.
  EXPECT_EQ(read("18446744073709551615").kind(), PreservedJSON::Kind::Number);
  EXPECT_EQ(read("null").kind(), PreservedJSON::Kind::Null);
  EXPECT_FALSE(PreservedJSON::integer(1) == PreservedJSON::number(1.0));
  EXPECT_EQ(read(R"({"a":1,"b":[true,null,"x"]})"), read(R"({"b":[true,null,"x"],"a":1})"));
  EXPECT_FALSE(read("[1,2]") == read("[2,1]"));
  // Canonically equivalent texts are equal and hash alike.
  auto composed = read("\"\xc3\xa9\"");
  // "e" followed by the combining acute accent U+0301, against the single character U+00E9 above.
  // The bytes differ, so a plain byte comparison would call them unequal.
  auto decomposed = read("\"e\xcc\x81\"");
  EXPECT_EQ(composed, decomposed);
  Hasher h1, h2, h3, h4;
  composed.hash(h1);
  decomposed.hash(h2);
  EXPECT_EQ(h1.value(), h2.value());
  // Objects that compare equal in any key order must also hash alike, or equal values would be
  // lost in hashed containers.
  read(R"({"a":1,"b":2})").hash(h3);
  read(R"({"b":2,"a":1})").hash(h4);
  EXPECT_EQ(h3.value(), h4.value());
  // Pins the exact text: integers stay plain, while a Number is written with an exponent, so 2.5
  // comes out as 2.5E0.
  EXPECT_EQ(serialize_json(read(R"({"b":[1,2.5,"s",false,null,{}]})").to_json()).value(),
            R"({"b":[1,2.5E0,"s",false,null,{}]})");
}

}  // namespace
