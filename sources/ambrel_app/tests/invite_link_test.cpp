/*
 * Checks that a link made from an invitation parses back to an equal invitation, and that near
 * misses give none. Each rejected link differs from a valid one in the page, the '#' or the code.
 */
#include "ambrel_app/invite_link.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ambrel_app {
namespace {

using ambrel_address::AmbrelInvitation;

TEST(InviteLinkTest, ReadsBackTheLinksTheShareWindowHandsOutAndNothingElse) {
  const auto invitation = *AmbrelInvitation::fromRandomBytes(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 250});
  const std::string link = invitation.url();
  EXPECT_EQ(invitation_from_link(link), invitation);
  // Spaces before and a line break after the link, as pasted text may carry, are ignored.
  EXPECT_EQ(invitation_from_link("  " + link + "\n"), invitation);
  std::string upper = link;
  // Starts at the '#', so the code changes case while the page's address stays as it was.
  for (std::size_t i = link.find('#'); i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_EQ(invitation_from_link(upper), invitation);

  const std::string page = std::string(ambrel_address::kSharingWebPage);
  const std::string code = invitation.groupedCode();
  // The missing-separator case drops the character at index 4 and appends a letter, so its length
  // stays right and a length check alone would not refuse it.
  for (const std::string& bad : std::vector<std::string>{
           "",
           page,
           page + "#",
           page + code,                                   // no '#'
           "https://example.org/ambrel/invite#" + code,   // another page
           page + "x#" + code,                            // a longer path
           page + "#" + code.substr(0, 18),               // a letter short
           page + "#" + code + "y",                       // a letter more
           page + "#" + code.substr(0, 4) + code.substr(5) + "y",  // a group separator missing
           page + "#" + code.substr(0, 3) + "l" + code.substr(4),  // 'l' is not in the alphabet
           page + "#" + code.substr(0, 3) + "%" + code.substr(4),
       }) {
    EXPECT_EQ(invitation_from_link(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace ambrel_app
