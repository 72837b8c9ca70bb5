/*
 * Checks that a secret's printed forms show the fixed text while its value, equality and hash
 * still follow the raw characters. The first tests collect output from streams, fmt and GoogleTest
 * and look for the characters in it. The later ones read rawValue() after construction from
 * strings, views and literals, and after copies and moves. Hash containers are tried as well,
 * since they depend on equality and hashing agreeing.
 */
#include "redaction/secret_text.hpp"

#include <map>
#include <sstream>
#include <string>
#include <unordered_set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace redaction {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Hex of the secret's bytes as GoogleTest's byte dump would show them.
std::string hex_bytes(const std::string& text) {
  std::string out;
  for (unsigned char c : text) out += fmt::format("{:02X} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

// Has neither operator<< nor PrintTo, so GoogleTest falls back to its bytes. Giving it a printer
// would change what the dump test examines.
struct Holder {
  int id = 7;
  SecretText code;
};

// Every printed form of a secret, each of which must read "<redacted>".
std::vector<std::string> printed_forms(const SecretText& secret) {
  // The stream uses operator<<, fmt its formatter and PrintToString the PrintTo overload, so each
  // path is exercised by itself. A new way of printing belongs in this list.
  std::ostringstream stream;
  stream << secret;
  return {
      secret.description(),      secret.debugDescription(),        stream.str(),
      fmt::format("{}", secret), ::testing::PrintToString(secret),
  };
}

TEST(SecretTextTest, EveryPrintedFormIsRedacted) {
  // The empty text is included because its printed form must not reveal that there is nothing to
  // hide.
  for (const char* raw : {"", "x", "ybndrfg8-ejkmcpqx-ot1uwisz-a345h769", "🔑 secret"}) {
    SCOPED_TRACE(raw);
    for (const auto& form : printed_forms(SecretText(std::string(raw)))) {
      EXPECT_EQ(form, "<redacted>");
    }
  }
}

TEST(SecretTextTest, InterpolationAndPaddingShowNoSecret) {
  const SecretText secret("hunter2hunter2");
  EXPECT_EQ(fmt::format("code={} end", secret), "code=<redacted> end");
  // Width applies to the fixed text: "<redacted>" has 10 characters, so a width of 12 adds two
  // spaces whatever the secret's length.
  EXPECT_EQ(fmt::format("[{:>12}]", secret), "[  <redacted>]");
}

TEST(SecretTextTest, DumpOfContainingStructureShowsNoSecretBytes) {
  // A structure without a printer of its own is dumped byte by byte; the
  // secret's characters are not among those bytes, short or long.
  for (const char* raw : {"abc", "abcdefghijklmnopqrstuvwxyz0123456789"}) {
    Holder holder{7, SecretText(std::string(raw))};
    const std::string dump = ::testing::PrintToString(holder);
    EXPECT_THAT(dump, Not(HasSubstr(hex_bytes(raw)))) << raw;
    EXPECT_THAT(dump, Not(HasSubstr(raw)));
  }
}

TEST(SecretTextTest, FailingAssertionMessageIsRedacted) {
  const SecretText a("first-secret");
  const SecretText b("second-secret");
  // Calls the helper behind EXPECT_EQ directly, which returns the failure as a value. The message
  // can then be inspected without failing this test.
  const ::testing::AssertionResult result =
      (a == b) ? ::testing::AssertionSuccess() : ::testing::internal::CmpHelperEQ("a", "b", a, b);
  ASSERT_FALSE(result);
  const std::string message = result.message();
  EXPECT_THAT(message, HasSubstr("<redacted>"));
  EXPECT_THAT(message, Not(HasSubstr("first-secret")));
  EXPECT_THAT(message, Not(HasSubstr("second-secret")));
}

TEST(SecretTextTest, RawValueKeptUnchanged) {
  // The explicit length 3 keeps the NUL inside "A\0B"; a plain C string would end at "A". The last
  // text is an e followed by a combining accent, which would change if the text were normalized to
  // one code point.
  for (const std::string& raw :
       {std::string(), std::string("  padded \n"), std::string("A\0B", 3), std::string("e\xCC\x81")}) {
    EXPECT_EQ(SecretText(raw).rawValue(), raw);
    EXPECT_EQ(SecretText(std::string_view(raw)).rawValue(), raw);
  }
}

TEST(SecretTextTest, LiteralsMakeTheSameValueAsRunTimeText) {
  const SecretText from_literal = "abcd-efgh";
  EXPECT_EQ(from_literal, SecretText(std::string("abcd-") + "efgh"));
  const SecretText from_char = 'q';
  EXPECT_EQ(from_char.rawValue(), "q");
  const SecretText from_code_point = U'é';
  EXPECT_EQ(from_code_point.rawValue(), "\xC3\xA9");
  // U+1F511 needs four bytes: F0 | 0, 80 | 1F, 80 | 14 and 80 | 11 give F0 9F 94 91.
  const SecretText from_astral = U'🔑';
  EXPECT_EQ(from_astral.rawValue(), "\xF0\x9F\x94\x91");
}

TEST(SecretTextTest, EqualityAndHashingFollowTheRawText) {
  const SecretText a("same"), b(std::string("same")), c("other"), prefix("sam");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(a, prefix);
  EXPECT_EQ(std::hash<SecretText>{}(a), std::hash<SecretText>{}(b));
  // Equal to the plain string's hash, not just consistent between secrets.
  EXPECT_EQ(std::hash<SecretText>{}(a), std::hash<std::string>{}("same"));
  EXPECT_EQ(SecretText(), SecretText(""));

  std::unordered_set<SecretText> set{a, b, c};
  // Three go in and two stay, since a and b are equal and hash alike.
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(SecretText("other")));
}

TEST(SecretTextTest, CopiesAndMovesKeepTheValue) {
  SecretText original("kept-secret");
  SecretText copy = original;
  EXPECT_EQ(copy.rawValue(), "kept-secret");
  SecretText moved = std::move(original);
  EXPECT_EQ(moved.rawValue(), "kept-secret");
  // A moved-from value stays usable and reads as empty.
  EXPECT_EQ(original.rawValue(), "");  // NOLINT(bugprone-use-after-move)
  // Assignment gives the moved-from object a new string of its own, separate from the one in copy.
  original = copy;
  EXPECT_EQ(original, copy);
  // Self-assignment takes the early way out of the copy operator and must keep the value.
  copy = static_cast<const SecretText&>(copy);
  EXPECT_EQ(copy.rawValue(), "kept-secret");
}

}  // namespace
}  // namespace redaction
