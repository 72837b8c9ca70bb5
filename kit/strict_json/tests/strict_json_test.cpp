/*
 * Checks the strict parser through parse alone: which texts it accepts, which code and wording a
 * refusal carries, where the nesting limit falls, and whether doubles come back exactly. The first
 * and last tests run tables of cases, so a new input there is usually just a new row.
 */
#include "strict_json/strict_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

using strict_json::JsonErrc;
using strict_json::parse;

// Returns a copy, so the result outlives the temporary error it was read from. A missing field
// gives nullopt, which equals no expected string.
std::optional<std::string> field(const diagnostics::Error& e, std::string_view name) {
  for (const auto& [n, v] : e.fields())
    if (n == name) return v;
  return std::nullopt;
}

TEST(StrictJson, RefusesWhatBoostJsonWouldTakeSilentlyAndSaysWhy) {
  struct Case {
    std::string_view text;
    std::optional<JsonErrc> refused;
    // Left empty where only the code matters; the text is then not compared.
    std::string_view message = {};
  } cases[] = {
      {R"({"a":1,"b":2})", std::nullopt},
      {R"({"o":{"k":1},"p":{"k":2}})", std::nullopt},  // the same key in two objects
      {R"({"a":1,"a":2})", JsonErrc::RepeatedKey, R"(The object repeats the key "a")"},
      {R"([{"k":1,"k":1}])", JsonErrc::RepeatedKey},       // a repeat inside an element
      {R"({"a\u0062":1,"ab":2})", JsonErrc::RepeatedKey},  // the same key spelt with an escape
      {"1e400", JsonErrc::NumberOutOfRange, "The number 1e400 does not fit in a double"},
      {"-1e400", JsonErrc::NumberOutOfRange},
      {"1e308", std::nullopt},
      {"1e-400", std::nullopt},                   // below the smallest double: zero
      {"18446744073709551615", std::nullopt},     // fits an unsigned 64-bit integer
      {"99999999999999999999999", std::nullopt},  // read as a double
      {"[1,]", JsonErrc::Invalid},
      {"{} x", JsonErrc::Invalid},
      {"", JsonErrc::Invalid},
      {"NaN", JsonErrc::Invalid},
      {"\"\xff\"", JsonErrc::Invalid},  // not UTF-8
      {"// c\n1", JsonErrc::Invalid},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    // A row with a code must give no value, and a row with nullopt must give one. ASSERT leaves
    // the test on a mismatch, so error() below is read only after a refusal.
    ASSERT_EQ(!v, c.refused.has_value()) << c.text;
    if (!c.refused) continue;
    EXPECT_TRUE(v.error().is(*c.refused)) << c.text;
    if (!c.message.empty()) {
      EXPECT_EQ(v.error().to_string(), c.message) << c.text;
    }
  }
  EXPECT_EQ(field(parse(R"({"x":{"k":1,"k":2}})").error(), "key"), "k");
  // rfind from position 0 tests for a prefix, since the reason that follows is Boost.JSON's
  // wording.
  EXPECT_EQ(parse("[1,]").error().to_string().rfind("The given data was not valid JSON: ", 0), 0u);
  EXPECT_EQ(parse("1e400").error().is(JsonErrc::NumberOutOfRange), true);
  // as_double throws for another kind, so this also checks that the zero is a double and not an
  // integer.
  EXPECT_EQ(parse("1e-400").value().as_double(), 0.0);
}

TEST(StrictJson, NestingIsBoundedSoHostileInputCannotExhaustTheStack) {
  const auto depth = strict_json::kMaxDepth;
  EXPECT_TRUE(parse(std::string(depth, '[') + std::string(depth, ']')));
  // 64 levels pass and 65 do not, which pins the limit exactly.
  EXPECT_TRUE(parse(std::string(depth + 1, '[') + std::string(depth + 1, ']')).error().is(JsonErrc::Invalid));
  // Brackets left open are Invalid too; what this adds is that parse returns without descending
  // 100000 levels.
  EXPECT_TRUE(parse(std::string(100000, '[')).error().is(JsonErrc::Invalid));
}

TEST(StrictJson, DoublesAreReadWithCorrectRounding) {
  // Decimals Boost.JSON's own reading puts one unit in the last place off, and the ends of the range.
  const std::pair<std::string_view, double> cases[] = {
      {"0.1", 0.1},
      {"5.432777777777778e39", 5.432777777777778e39},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
      {"-0.0", -0.0},
      {"2.2250738585072014e-308", 2.2250738585072014e-308},
  };
  // Each expected value is the same decimal as a C++ literal. The comparison is exact because an
  // error of one unit in the last place must fail.
  for (const auto& [text, expected] : cases) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    // get_double does not report a wrong kind, so the kind is asserted first.
    ASSERT_TRUE(v->is_double()) << text;
    EXPECT_EQ(v->get_double(), expected) << text;
    // -0.0 == 0.0 holds, so only the sign bit shows a lost minus.
    EXPECT_EQ(std::signbit(v->get_double()), std::signbit(expected)) << text;
  }
}

}  // namespace
