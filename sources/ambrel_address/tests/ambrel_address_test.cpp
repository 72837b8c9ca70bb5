/*
 * Checks the z-base-32 codec, host address parsing and invitation formatting against fixed inputs.
 * The address tests build on one deterministic key: its text form is altered in one respect per
 * table row, and fromHost must accept or refuse the result. The invitation test pins exact codes
 * for known bytes, so a change to the alphabet or the bit order shows up as a failed comparison.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <sstream>

#include "ambrel_address/ambrel_address.hpp"
#include "ambrel_address/ambrel_invitation.hpp"
#include "ambrel_address/zbase32.hpp"

namespace ambrel_address {
namespace {

// 37 is odd, so the 32 values are distinct modulo 256, and a swapped or dropped byte changes the
// label. The last byte is 31 * 37 + 11 = 1158, which is 134 after truncation.
std::array<std::uint8_t, 32> sample_key() {
  std::array<std::uint8_t, 32> k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return k;
}

TEST(AmbrelAddressZBase32, LengthsAndBitOrder) {
  EXPECT_EQ(encodeZBase32({}), "");
  EXPECT_EQ(encodeZBase32(std::vector<std::uint8_t>(10, 0)).size(), 16u);
  const auto label = encodeZBase32(sample_key());
  ASSERT_EQ(label.size(), 52u);
  // 256 bits fill 51 characters and leave one bit, padded with four zeros: the last value is 0
  // ('y') or 16 ('o').
  EXPECT_TRUE(label.back() == 'y' || label.back() == 'o');
  // Named so that begin() and end() below come from the same array; sample_key() returns a new one
  // per call.
  const auto key = sample_key();
  EXPECT_EQ(*decodeZBase32(label), std::vector<std::uint8_t>(key.begin(), key.end()));
  // Empty text is a successful decode to no bytes, not a failure; fromHost depends on the later
  // size check to refuse an empty label.
  EXPECT_EQ(decodeZBase32("")->size(), 0u);
  EXPECT_FALSE(decodeZBase32("yb"));  // leftover bits not zero
}

TEST(AmbrelAddressText, ParseTable) {
  const auto addr = *AmbrelAddress::fromHostKey(sample_key());
  const std::string text = addr.description();
  const std::string label = text.substr(0, 52);
  const std::string suffix(kSharingDnsSuffix);
  std::string upper = text;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string with_kelvin = text;
  // label is the start of text, so this index is valid in both. Searching label keeps the match
  // off the "k" in the suffix.
  const auto k_at = label.find('k');

  std::string last_other = label;
  // These two steps turn 'y' into 'b' and 'o' into 'n'. Both replacements (values 1 and 2) set one
  // of the four padding bits, so the decoder must refuse them whatever the key's last bit is.
  last_other.back() = last_other.back() == 'y' ? 'b' : 'y';
  if (last_other.back() == 'y') last_other.back() = 'n';
  // A named string, not a temporary, on the right of `"l" +`: docs/compiler-notes.md,
  // "-Wrestrict on a string literal plus a temporary std::string".
  const std::string after_first = label.substr(1) + "." + suffix;
  struct Case {
    std::string what;
    std::string text;
    bool ok;
  };
  // The rows fail at different stages. "two trailing dots" loses one dot and then misses the
  // suffix; "empty label" and "53 characters" decode without error, to 0 and 33 bytes, and fall to
  // the size check. The rows for l, v, 0, 2 and the hyphen keep 52 characters, so the alphabet
  // alone refuses them. "last character o" sets the key's final bit, turning byte 134 into 135: a
  // valid address, but a different one.
  std::vector<Case> cases = {
      {"text form", text, true},
      {"upper case", upper, true},
      {"one trailing dot", text + ".", true},
      {"two trailing dots", text + "..", false},
      {"suffix alone", suffix, false},
      {"suffix without its dot", label + suffix, false},
      {"empty label", "." + suffix, false},
      {"51 characters", after_first, false},
      {"53 characters", "y" + label + "." + suffix, false},
      {"last character other than y or o", last_other + "." + suffix, false},
      {"last character o", label.substr(0, 51) + "o." + suffix, true},
      {"letter l", "l" + after_first, false},
      {"letter v", "v" + after_first, false},
      {"digit 0", "0" + after_first, false},
      {"digit 2", "2" + after_first, false},
      {"hyphen", "-" + after_first, false},
      {"non-ASCII", "\xc3\xa9" + after_first, false},
      {"another suffix", label + ".example.com", false},
  };
  // The row exists only if the sample label has a "k" to replace; one character becomes three
  // bytes, which lower_case folds back into one.
  if (k_at != std::string::npos) {
    with_kelvin.replace(k_at, 1, "\xe2\x84\xaa");
    cases.push_back({"Kelvin sign lower-cases to k", with_kelvin, true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto parsed = AmbrelAddress::fromHost(c.text);
    // A fatal assertion, because the block below dereferences parsed.
    ASSERT_EQ(parsed.has_value(), c.ok);
    // These spellings must give back the original key. The remaining accepted rows are checked for
    // acceptance alone, as "last character o" names another key.
    if (c.what == "text form" || c.what == "upper case" || c.what == "one trailing dot") {
      EXPECT_EQ(*parsed, addr);
      EXPECT_EQ(std::hash<AmbrelAddress>{}(*parsed), std::hash<AmbrelAddress>{}(addr));
    }
  }
  EXPECT_EQ(addr.host(), text);
  // One byte either side of 32 pins the exact size rule.
  EXPECT_FALSE(AmbrelAddress::fromHostKey(std::vector<std::uint8_t>(31, 1)));
  EXPECT_FALSE(AmbrelAddress::fromHostKey(std::vector<std::uint8_t>(33, 1)));
}

TEST(AmbrelAddressText, Serialisation) {
  const auto addr = *AmbrelAddress::fromHostKey(sample_key());
  EXPECT_EQ(addr.encode(), addr.description());
  EXPECT_EQ(*AmbrelAddress::decode(addr.encode()), addr);
  // "abc" is made of alphabet letters but lacks the suffix, so fromHost gives none and decode
  // turns that into the error.
  const auto bad = AmbrelAddress::decode("abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "Not a Ambrel address");
  EXPECT_EQ(AmbrelAddressResolutionRefused{"a"}, AmbrelAddressResolutionRefused{"a"});
}

TEST(AmbrelInvitationCodes, GroupingAndWebAddress) {
  EXPECT_FALSE(AmbrelInvitation::fromRandomBytes(std::vector<std::uint8_t>(9, 0)));
  EXPECT_FALSE(AmbrelInvitation::fromRandomBytes(std::vector<std::uint8_t>(11, 0)));
  std::vector<std::uint8_t> counting(10);
  std::iota(counting.begin(), counting.end(), 0);
  const auto inv = *AmbrelInvitation::fromRandomBytes(counting);
  // The first bytes 0, 1, 2 start as 00000 00000 00000 10000 00100, which reads "yyyor".
  EXPECT_EQ(inv.code().rawValue(), "yyyoryarywdyqnyj");
  EXPECT_EQ(inv.groupedCode(), "yyyo-ryar-ywdy-qnyj");
  EXPECT_EQ(inv.url(), std::string(kSharingWebPage) + "#yyyo-ryar-ywdy-qnyj");
  EXPECT_EQ(inv.url().find("yyyoryarywdyqnyj"), std::string::npos) << "the code only in grouped form";
  EXPECT_EQ(AmbrelInvitation::fromRandomBytes(std::vector<std::uint8_t>(10, 0))->groupedCode(),
            "yyyy-yyyy-yyyy-yyyy");
  // All bits set makes every group 31, the alphabet's last character.
  EXPECT_EQ(AmbrelInvitation::fromRandomBytes(std::vector<std::uint8_t>(10, 255))->groupedCode(),
            "9999-9999-9999-9999");
  EXPECT_EQ(groupCode(""), "");
  // A short last group gets no padding and no trailing hyphen.
  EXPECT_EQ(groupCode("abcdef"), "abcd-ef");

  const auto same = *AmbrelInvitation::fromRandomBytes(counting);
  const auto other = *AmbrelInvitation::fromRandomBytes(std::vector<std::uint8_t>(10, 1));
  EXPECT_EQ(inv, same);
  EXPECT_EQ(std::hash<AmbrelInvitation>{}(inv), std::hash<AmbrelInvitation>{}(same));
  EXPECT_NE(inv, other);

  std::ostringstream os;
  os << inv << " " << inv.code();
  // "yyyo" opens both the plain and the grouped code, so one search covers either form leaking
  // from the invitation or from its SecretText.
  EXPECT_EQ(os.str().find("yyyo"), std::string::npos);
  EXPECT_NE(os.str().find("<redacted>"), std::string::npos);
}

}  // namespace
}  // namespace ambrel_address
