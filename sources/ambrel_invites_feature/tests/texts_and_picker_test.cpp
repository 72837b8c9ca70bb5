/*
 * Fixes the words that users read, such as error sentences, share titles, dates, relative times
 * and the mail link, and tests the picker that decides when a share chooser opens. The functions
 * for lists and times take the locale, the time zone and, where needed, the current time as
 * arguments, so the expected strings can be exact. relative_text and relative_text_changes work as
 * a pair: one gives the text, the other the moment at which it has to be made again, and the tests
 * hold them against each other.
 */
#include <gtest/gtest.h>

#include "ambrel_invites_feature/invite_error_message.hpp"
#include "ambrel_invites_feature/invite_sharing_picker.hpp"
#include "feature_fixture.hpp"

namespace ambrel_invites_feature::testing {
namespace {

TEST(InviteTexts, EachErrorHasItsSentence) {
  const std::vector<std::pair<Case, const char*>> cases = {
      {Case::NotFound, "This invite was already used or has expired. Ask for a new one."},
      {Case::NotOwner, "Only the computer\u2019s owner can do that."},
      {Case::OwnHost, "This is one of your own computers. It\u2019s already in your Ambrel section."},
      {Case::RateLimited, "Too many people tried invites at this computer just now. Try again in a minute."},
      {Case::Unreachable, "The computer couldn\u2019t be reached. It needs to be awake, with Ambrel on."},
      {Case::NoKey, "Ambrel needs this computer\u2019s keyring unlocked to keep its keys."},
  };
  for (const auto& [c, text] : cases) EXPECT_EQ(message(AmbrelInviteError(c)), text);
  // The name is used as it is. An empty one gets no substitute, so that title starts with the
  // space before the middle dot.
  EXPECT_EQ(share_title("Studio"), "Studio \u00B7 You\u2019re invited on Kestrune");
  EXPECT_EQ(share_title(""), " \u00B7 You\u2019re invited on Kestrune");
}

TEST(InviteSharingPickerTest, OneInvitationOpensOneChooserAndItsEndIsReportedOnce) {
  InviteSharingPicker picker;
  std::vector<std::optional<AmbrelInvitation>> written;
  int sent = 0;
  // The picker gets its inputs afresh at each update. A returned Presentation means that a chooser
  // is to be opened now; nullopt means that there is nothing to do.
  auto inputs = [&](std::optional<AmbrelInvitation> invitation) {
    return InviteSharingPicker::Inputs{invitation,
                                       [&](std::optional<AmbrelInvitation> v) { written.push_back(v); },
                                       share_title("Studio"), "macmini", [&] { ++sent; }};
  };
  // No invitation: nothing shown, nothing remembered.
  EXPECT_EQ(picker.update(inputs(std::nullopt)), std::nullopt);
  EXPECT_EQ(picker.shown(), std::nullopt);

  const auto first = picker.update(inputs(invitation(1)));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (InviteSharingPicker::Presentation{invitation(1).url(), share_title("Studio"), "macmini"}));
  EXPECT_EQ(picker.update(inputs(invitation(1))), std::nullopt);  // already open
  EXPECT_EQ(picker.update(inputs(std::nullopt)), std::nullopt);   // an open chooser stays open
  EXPECT_EQ(picker.shown(), invitation(1).url());

  // An end with true calls the sent callback and leaves the binding alone. It also forgets the
  // shown link, which is why the same invitation can open a chooser again below.
  picker.finished(true);
  EXPECT_EQ(sent, 1);
  EXPECT_TRUE(written.empty());
  EXPECT_EQ(picker.shown(), std::nullopt);

  // Still bound at the next update: a new chooser.
  ASSERT_TRUE(picker.update(inputs(invitation(1))));
  ASSERT_TRUE(picker.update(inputs(invitation(2))));  // another invitation: a second chooser
  // An end with false writes nullopt to the binding and does not count as sent, so `sent` stays at
  // 1. Two choosers were opened, but one end gives one write.
  picker.finished(false);
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(written, std::vector<std::optional<AmbrelInvitation>>{std::nullopt});
}

}  // namespace
}  // namespace ambrel_invites_feature::testing

#include "ambrel_invites_feature/share_texts.hpp"

namespace ambrel_invites_feature::testing {
namespace {

// Locale and zone are given explicitly, since both change the text: the same moment is 3:04 PM
// here and 21:04 in Berlin.
const TextLocale kUs{"en_US", "America/New_York"};

// 2025-01-05 20:04 UTC is 3:04 PM in New York.
Date jan5() { return Date{} + std::chrono::seconds(1736107440); }

TEST(ShareTexts, ServicesAccessAndTimesReadAsInTheUsersLocale) {
  using S = std::set<AmbrelService>;
  EXPECT_EQ(service_text(S{}, kUs), "");
  EXPECT_EQ(service_text(S{AmbrelService::Ssh}, kUs), "Terminal and Files");
  // "Terminal and Files" is the name of one service, so two services read with two "and"s. The
  // order written here does not matter, because a std::set sorts its elements.
  EXPECT_EQ(service_text(S{AmbrelService::Ssh, AmbrelService::ScreenSharing}, kUs),
            "Screen Sharing and Terminal and Files");
  EXPECT_EQ(and_list({"a", "b", "c"}, kUs), "a, b, and c");
  // The character before PM is a narrow no-break space, U+202F; an ordinary space would not
  // compare equal.
  EXPECT_EQ(date_time_text(jan5(), kUs), "Jan 5, 2025, 3:04\u202FPM");
  EXPECT_EQ(date_time_text(jan5(), {"de_DE", "Europe/Berlin"}), "05.01.2025, 21:04");
  EXPECT_EQ(invite_expiry({{1}, {}, jan5()}, kUs), "Expires Jan 5, 2025, 3:04\u202FPM");
  EXPECT_EQ(invite_expiry_to_the_second({{1}, {}, jan5() + std::chrono::seconds(7)}, kUs),
            "Expires Jan 5, 2025, 3:04:07\u202FPM");
  EXPECT_EQ(access_text(std::nullopt, kUs), "Until removed");
  EXPECT_EQ(access_text(jan5(), kUs), "Until Jan 5, 2025, 3:04\u202FPM");

  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  // Whole units are cut off, not rounded: 47 hours is still "yesterday", 48 hours is "2 days ago",
  // and 3 hours 59 minutes stays at 3 hours. 800 days is a little over two years of 365 days,
  // hence "2 years ago".
  const std::vector<std::pair<Date::duration, const char*>> relative = {
      {-hours(24), "yesterday"},
      {-hours(47), "yesterday"},
      {-hours(48), "2 days ago"},
      {-hours(3) - minutes(59), "3 hours ago"},
      {-minutes(1), "1 minute ago"},
      {-seconds(20), "20 seconds ago"},
      {-hours(24 * 7), "last week"},
      {-hours(24 * 40), "last month"},
      {-hours(24 * 800), "2 years ago"},
      {hours(24 * 2), "in 2 days"},
  };
  for (const auto& [offset, text] : relative) EXPECT_EQ(relative_text(jan5() + offset, jan5(), kUs), text);

  AmbrelHostGuest ann{{1}, "Ann", {AmbrelService::ScreenSharing}, std::nullopt, std::nullopt};
  // With no last connection that part is left out altogether. Inside the sentence the access text
  // starts in lower case, unlike access_text on its own.
  EXPECT_EQ(guest_details(ann, jan5(), kUs), "Screen Sharing, until removed");
  ann.services.insert(AmbrelService::Ssh);
  ann.accessUntil = jan5();
  // 30 hours is one whole day, so this reads "yesterday".
  ann.lastConnected = jan5() - hours(30);
  EXPECT_EQ(guest_details(ann, jan5(), kUs),
            "Screen Sharing and Terminal and Files, until Jan 5, 2025, 3:04\u202FPM, last connected yesterday");
}

TEST(ShareTexts, ARelativeTimeIsDueAgainJustWhenItsTextChanges) {
  using std::chrono::days;
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  // The smallest step of Date. It lets the test look at the last moment of the old text and the
  // first of the new.
  const Date::duration tick(1);
  // For a past date the distance grows until the next whole unit: at 800 days the third year is
  // full at 3 × 365 = 1095, so 295 days remain. For a date ahead it shrinks: 2 days and 5 hours is
  // still exactly 2 days after 5 hours, and one tick later it is less, which is why those rows add
  // a tick.
  const struct {
    Date::duration date;  ///< relative to now
    Date::duration due;   ///< relative to now
  } cases[] = {
      {-seconds(20) - tick, seconds(1) - tick},  // to the second below a minute
      {seconds(0), seconds(1)},
      {-seconds(59), seconds(1)},                // "59 seconds ago" becomes "1 minute ago"
      {-minutes(1), minutes(1)},                 // "2 minutes ago"
      {-minutes(4) - seconds(30), seconds(30)},  // a minute counts from the connection, not the clock
      {-hours(3) - minutes(59), minutes(1)},     // "4 hours ago"
      {-hours(24), hours(24)},                   // "yesterday" until "2 days ago"
      {-days(6) - hours(1), hours(23)},          // "last week"
      {-days(28), days(2)},                      // "4 weeks ago" becomes "last month", not "5 weeks ago"
      {-days(364), days(1)},                     // "12 months ago" becomes "last year"
      {-days(800), days(295)},                   // "2 years ago" until "3 years ago"
      {seconds(30), tick},                       // ahead of now (another clock): it counts down
      {days(2) + hours(5), hours(5) + tick},     // "in 2 days" until "tomorrow"
  };
  for (const auto& c : cases) {
    const Date now = jan5();
    const Date date = now + c.date;
    const Date due = relative_text_changes(date, now);
    // Dividing by a tick gives a plain number, which identifies the failing row in the output.
    EXPECT_EQ(due - now, c.due) << (c.date / tick);
    // The text holds until then and changes there.
    EXPECT_EQ(relative_text(date, due - tick, kUs), relative_text(date, now, kUs)) << (c.date / tick);
    EXPECT_NE(relative_text(date, due, kUs), relative_text(date, now, kUs)) << (c.date / tick);
  }
}

}  // namespace
}  // namespace ambrel_invites_feature::testing

#include "ambrel_invites_feature/mail_link.hpp"

namespace ambrel_invites_feature::testing {
namespace {

// In a mailto link "&" starts a new field, "#" ends the query and "%" begins an escape, so a host
// name containing them has to be percent-encoded to stay inside the subject. For example "Ann &
// Bob" has to give "Ann%20%26%20Bob".
TEST(MailLink, HostNamesCannotAddFieldsToTheMail) {
  const std::string link = "https://kestrune.net/ambrel/invite#abcd-efgh-ijkm-nopq";
  // The invite link has a "#" of its own. Without the encoding, the part after it would be cut off
  // from the mail's body.
  const std::string body = "https%3A%2F%2Fkestrune.net%2Fambrel%2Finvite%23abcd-efgh-ijkm-nopq";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Studio", "Studio%20%C2%B7%20You%E2%80%99re%20invited%20on%20Kestrune"},
      {"Ann & Bob", "Ann%20%26%20Bob%20%C2%B7%20You%E2%80%99re%20invited%20on%20Kestrune"},
      {"a#b", "a%23b%20%C2%B7%20You%E2%80%99re%20invited%20on%20Kestrune"},
      {"x?cc=eve@example.org", "x%3Fcc%3Deve%40example.org%20%C2%B7%20You%E2%80%99re%20invited%20on%20Kestrune"},
      {"100%", "100%25%20%C2%B7%20You%E2%80%99re%20invited%20on%20Kestrune"},
  };
  for (const auto& [host, subject] : cases) {
    // Nothing stands between "mailto:" and "?", so the link names no recipient.
    EXPECT_EQ(mail_link(share_title(host), link), "mailto:?subject=" + subject + "&body=" + body) << host;
  }
}

}  // namespace
}  // namespace ambrel_invites_feature::testing
