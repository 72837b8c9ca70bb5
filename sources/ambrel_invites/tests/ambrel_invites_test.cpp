/*
 * Checks the invite values on their own, then the client's test default. The first test covers
 * access periods, lookup by id and the wording of each failure. The second obtains the client
 * inside a test scope and drives two of its operations, expecting both an exception and a recorded
 * issue that names the operation.
 */
#include "ambrel_invites/ambrel_invites.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "coroutine_harness/coroutine_harness.hpp"
#include "dependencies/dependencies.hpp"
#include "dependencies/unimplemented.hpp"
#include "diagnostics/issue.hpp"

namespace ambrel_invites {
namespace {

// Builds a valid address from a 32-byte key filled with one value; the result is dereferenced
// unchecked, so the key must be acceptable.
AmbrelAddress address(std::uint8_t fill) {
  return *AmbrelAddress::fromHostKey(Bytes(32, fill));
}

TEST(AmbrelInvitesTest, ValuesAndMessages) {
  EXPECT_EQ(access_seconds(kAllGuestAccesses[0]), 86400u);
  EXPECT_EQ(access_seconds(kAllGuestAccesses[1]), 604800u);
  EXPECT_EQ(access_seconds(kAllGuestAccesses[2]), std::nullopt);

  const AmbrelHostGuest a{{1}, "a", {}, std::nullopt, std::nullopt};
  const AmbrelHostGuest b{{2}, "b", {AmbrelService::Ssh}, std::nullopt, std::nullopt};
  const AmbrelPendingInvite invite{{9}, {}, Date{}};
  const AmbrelHostPeople people{{a, b}, {invite}};
  // The same guests in another order are not equal, because the host's order is part of the value.
  EXPECT_NE(people, (AmbrelHostPeople{{b, a}, {invite}}));
  ASSERT_NE(people.guest({2}), nullptr);
  EXPECT_EQ(people.guest({2})->name, "b");
  EXPECT_EQ(people.guest({3}), nullptr);
  // Comparing addresses shows that the lookup returns the element itself and not a copy.
  EXPECT_EQ(people.invite({9}), &people.invites[0]);

  using C = AmbrelInviteError::Case;
  const std::vector<std::pair<C, const char*>> messages = {
      {C::NotFound, "This invite was already used or has expired. Ask for a new one."},
      {C::NotOwner, "Only the computer\u2019s owner can do that."},
      {C::OwnHost, "This is one of your own computers. It\u2019s already in your Ambrel section."},
      {C::RateLimited, "Too many people tried invites at this computer just now. Try again in a minute."},
      {C::Unreachable, "The computer couldn\u2019t be reached. It needs to be awake, with Ambrel on."},
      {C::NoKey, "Ambrel needs this computer\u2019s keyring unlocked to keep its keys."},
  };
  for (const auto& [c, text] : messages) EXPECT_STREQ(AmbrelInviteError(c).what(), text);
  EXPECT_EQ(AmbrelInviteError(C::NoKey), AmbrelInviteError(C::NoKey));
  // This calls the equality operator directly and expects false, so it would catch one that treats
  // all errors as equal.
  EXPECT_FALSE(AmbrelInviteError(C::NoKey) == AmbrelInviteError(C::OwnHost));
}

TEST(AmbrelInvitesTest, TheTestValueReportsAndFails) {
  dependencies::TestScope scope;
  // Captures the reported issues so that they can be checked below.
  diagnostics::IssueCapture issues;
  boost::asio::io_context io;
  const auto client = dependencies::get<AmbrelInvitesClient>();
  try {
    coroutine_harness::drive(io, client->people(address(1)));
    // Reached only if the call returned normally, which the test value must not do.
    ADD_FAILURE();
  } catch (const dependencies::UnimplementedOperation& e) {
    EXPECT_EQ(e.operation(), "people");
  }
  EXPECT_TRUE(issues.contains("Unimplemented: 'AmbrelInvitesClient.people'"));
  EXPECT_THROW(coroutine_harness::drive(io, client->removeInvite(address(1), {})),
               dependencies::UnimplementedOperation);
  EXPECT_TRUE(issues.contains("Unimplemented: 'AmbrelInvitesClient.removeInvite'"));
}

}  // namespace
}  // namespace ambrel_invites
