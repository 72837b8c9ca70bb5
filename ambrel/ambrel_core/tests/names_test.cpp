#include <gtest/gtest.h>

#include "names.hpp"

namespace ambrel_core {
namespace {

TEST(CleanNameTest, Table) {
  const std::string seventy(70, 'x');
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"  Ana\u202e  ", "Ana"},
      {"An\u200ea\u2066", "Ana"},
      {"\t\x01 \x7f\u00a0\u3000", ""},
      {seventy, std::string(64, 'x')},
      {"Zoë 🙂", "Zoë 🙂"},
      {"a\u0085b", "ab"},                               // U+0085 is a control character
      {" \u2003 in\u2003side \u2003", "in\u2003side"},  // inner white space stays
      {"\xff"
       "ok",
       "\ufffdok"},  // bytes that are not UTF-8
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_name(c.in), c.out) << c.in;
  // The limit counts characters, not bytes.
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "é";
  std::string expected;
  for (int i = 0; i < 64; ++i) expected += "é";
  EXPECT_EQ(clean_name(wide), expected);
}

TEST(DecodeCodeTest, Table) {
  const std::string plain = "ybndrfg8ejkmcpqx";
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {plain, plain},
      {"YBND-RFG8-EJKM-CPQX", plain},
      {"  ybnd rfg8\tejkm\ncpqx \u00a0", plain},
      {"yBnD-rFg8-EjKm-cPqX\u3000", plain},
      {"ybnd-rfg8-ejkm-cpq", std::nullopt},    // one letter short
      {"ybnd-rfg8-ejkm-cpqxy", std::nullopt},  // one too many
      {"ybnd-rfg8-ejkm-cpq0", std::nullopt},   // digit zero
      {"ybnd-rfg8-ejkm-cpq2", std::nullopt},
      {"ybnd-rfg8-ejkm-cpql", std::nullopt},  // l and v are not in the alphabet
      {"ybnd-rfg8-ejkm-cpqv", std::nullopt},
      {"ybnd_rfg8_ejkm_cpqx", std::nullopt},
      {"ybnd-rfg8-ejkm-cpqé", std::nullopt},
      {"ybnd-rfg8-ejkm-cpq\xff", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(invites::decode_code(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace ambrel_core
